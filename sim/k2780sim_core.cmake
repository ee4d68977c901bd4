# The simulation's core as a target of whichever project includes this file
# (the main build through sim/CMakeLists.txt, or a project of its own such as
# the virtual Pi's cross-built preloaded library): the K2780 model, run
# control, the scenario and the airs, position-independent so that a shared
# library can carry it.
if(NOT TARGET k2780sim_core)
  find_package(Threads REQUIRED)
  set(_k2780sim_dir ${CMAKE_CURRENT_LIST_DIR})
  add_library(k2780sim_core STATIC
      ${_k2780sim_dir}/air.cpp
      ${_k2780sim_dir}/bus_log.cpp
      ${_k2780sim_dir}/k2780_model.cpp
      ${_k2780sim_dir}/program_output.cpp
      ${_k2780sim_dir}/run_control.cpp
      ${_k2780sim_dir}/run_end.cpp
      ${_k2780sim_dir}/sample_spread.cpp
      ${_k2780sim_dir}/scenario.cpp
      ${_k2780sim_dir}/scenario_file.cpp
      ${_k2780sim_dir}/spi_capture.cpp
      ${_k2780sim_dir}/scripted_air.cpp)
  set_target_properties(k2780sim_core PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(k2780sim_core PUBLIC ${_k2780sim_dir})
  # The test pattern from its recurrence: host/pn9.h, header only.
  target_include_directories(k2780sim_core PRIVATE ${_k2780sim_dir}/..)
  target_link_libraries(k2780sim_core PUBLIC Threads::Threads)
endif()
