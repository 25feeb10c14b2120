// Faults that a test injects into the stand-in driver: rows of the control area's table fault (see
// erp_fixture.h for the meaning of the fields), their look-up and counting, and the failures they
// make. Only the driver reads them; the fixture writes them.
#pragma once

#include <sql.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store.h"

namespace erp {

struct Diags;

// A fault row of the control area.
struct FaultRow {
  int64_t id = 0;
  std::string match, stage;
  int afterRows = 0, diagCount = 1, times = -1, skip = 0;
  std::string sqlstate, message;
};

// Takes the faults of a stage whose match is a substring of text and counts the event for each; returns
// those that fire now (their skip is used up and their times not yet).
std::vector<FaultRow> takeFaults(StatementCache& control, const std::string& stage, const std::string& text);
// True while a fault of the stage matches text, without counting anything.
bool hasFault(StatementCache& control, const std::string& stage, const std::string& text);
// The stages of the faults whose match is a substring of text, without counting anything: one
// look-up that spares the others for the stages without a fault.
std::vector<std::string> faultStages(StatementCache& control, const std::string& text);

// The faults of one statement text: one look-up tells which stages have a fault for it, and only
// those are asked again. text must outlive the record.
struct StatementFaults {
  StatementCache& control;
  const std::string& text;
  std::vector<std::string> stages;

  StatementFaults(StatementCache& control, const std::string& text);
  // takeFaults of the stage; no query when the look-up found no fault of it.
  std::vector<FaultRow> take(const std::string& stage);
  // The first fault of the stage that fires now (every matching one is counted).
  std::optional<FaultRow> first(const std::string& stage);
  bool fires(const std::string& stage) { return first(stage).has_value(); }
};

// Adds the records of an injected fault; with a count of 0 the call fails without any record.
SQLRETURN failInjected(Diags& diags, const FaultRow& fault);

// A slow ERP: waits until the file named by each gate's message exists; false when until comes
// first.
bool waitForGates(const std::vector<FaultRow>& gates, std::chrono::steady_clock::time_point until);

}  // namespace erp
