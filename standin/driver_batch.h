// The batch of an executed statement, run as SQL Server streams it: its steps run up to a result
// the client sees, and the next ones when the client moves past it (SQLMoreResults). A step that
// meets a row another session holds waits for it, up to the statement's query timeout.
#pragma once

#include <chrono>

#include "driver.h"

namespace erp {

using Clock = std::chrono::steady_clock;

// When the waits of one driver call give up: at the statement's query timeout, counted from the
// start of the call, or at the stand-in's own bound (180 s).
struct Deadline {
  Clock::time_point at;
  bool ownBound = false;
};

Deadline deadlineOf(const Stmt* stmt);

// HYT00, the failure of a wait that its deadline ended.
Failure timeoutFailure(const Deadline& deadline);

// Runs the batch's next steps until a result that the client sees is waiting or the batch has
// ended (with nocount, counts are not seen). touched tells whether a step gave a rowset or
// touched a row. False when a step fails; the rest of the batch is then dropped.
bool advance(Stmt* stmt, const Deadline& deadline, Failure& failure, bool& touched);

}  // namespace erp
