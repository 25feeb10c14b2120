// The fuzzed database: a stand-in for the pool of db/pool.h whose every outcome is read from
// a script of bytes, one call after another. Linked instead of the ODBC pool.
#pragma once

#include <cstddef>
#include <cstdint>

#include "db/pool.h"

namespace pos {

// Sets the script for the calls that follow; past its end every call succeeds with one row of
// "1"s. Also frees the one connection slot.
void setFakeDbScript(const uint8_t* data, size_t size);

// The one connection slot, for checks after a request.
const DbConnection& fakeDbSlot();

// The fuzzed pool itself, to be wired where the server would hand over its pool.
DbPool& fakeDbPool();

}  // namespace pos
