// The scenario of a run: the file K2780_SIM names, or the default.
#include "scenario.h"

namespace k2780sim {

// Fills the caller's scenario from the file at path, or from the built-in text when path is null
// or empty. A failed read or parse returns false, with the reason in why prefixed by the source it
// came from.
bool load_scenario(const char* path, Scenario* scenario, std::string* error,
                   const KeyRefusal& refuse) {
    std::string why;
    if (path && *path) {
        std::string text;
        if (!read_scenario_file(path, &text, &why)) {
            *error = "sim: " + why + "\n";
            return false;
        }
        if (!parse_scenario(text, scenario, &why, refuse)) {
            *error = std::string("sim: scenario ") + path + ", " + why + "\n";
            return false;
        }
    } else if (!parse_scenario(kDefaultScenarioText, scenario, &why, refuse)) {
        *error = "sim: default scenario, " + why + "\n";
        return false;
    }
    return true;
}

} // namespace k2780sim
