// What a run keeps in its report directory so that it can be finished from
// there: lines of KEY=VALUE, a key given again adding a value.
#ifndef K2780_LINKRUN_RUN_STATE_H
#define K2780_LINKRUN_RUN_STATE_H

#include <string>
#include <utility>
#include <vector>

namespace linkrun {

class RunState {
  public:
    // Empty when the file cannot be read.
    static RunState load(const std::string& path, bool* ok);
    bool save(const std::string& path) const;

    std::string get(const std::string& key, const std::string& fallback = "") const;
    std::vector<std::string> all(const std::string& key) const;
    // Replaces every value of key by this one.
    void set(const std::string& key, const std::string& value);
    void add(const std::string& key, const std::string& value);

  private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

} // namespace linkrun

#endif
