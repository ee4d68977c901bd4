// The test kit: the host library and what only the tests and the campaigns
// use.
#ifndef K2780_TESTKIT_H
#define K2780_TESTKIT_H

#include "host/line_format.h"
#include "host/pn9.h"
#include "host/process.h"
#include "host/sim_summary.h"
#include "host/temp_dir.h"
#include "testkit/hex.h"
#include "testkit/limits.h"

#endif
