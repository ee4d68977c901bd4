// The test kit: what the tests, the launcher and the campaigns share.
#ifndef K2780_TESTKIT_H
#define K2780_TESTKIT_H

#include "testkit/hex.h"
#include "testkit/line_format.h"
#include "testkit/pn9.h"
#include "testkit/process.h"
#include "testkit/sim_summary.h"
#include "testkit/temp_dir.h"

#endif
