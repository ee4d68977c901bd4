// The program's printing on the virtual clock: its standard output counted
// and charged from its start, as the simulated Pi does for the -sim programs
// (run control's count_program_output).
#include "run_control.h"

namespace {

__attribute__((constructor)) void count_output_from_the_start() {
    k2780sim::count_program_output();
}

} // namespace
