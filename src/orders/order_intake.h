// The state of order intake: one record, held by the server and handed to the endpoint and to
// order creation.
#pragma once

#include <deque>
#include <memory>
#include <optional>

#include <uv.h>

#include "db/active_shop.h"
#include "db/pool.h"
#include "orders/order_defaults.h"

namespace pos {

struct LogFile;
struct OrderBatch;  // order_endpoint.cpp

// Batches in the order they came; the first is the one whose orders are being taken, the
// others wait for its reply, so that batches never interleave their orders. The stepper takes
// one order per loop turn; the first batch that waits initialises it on its loop, with data
// pointing back to the OrderIntake that holds this queue.
struct BatchQueue {
  std::deque<std::unique_ptr<OrderBatch>> batches;
  uv_idle_t stepper{};
  bool stepperReady = false;

  // Out of line, where OrderBatch is complete.
  BatchQueue();
  ~BatchQueue();
  BatchQueue(const BatchQueue&) = delete;
  BatchQueue& operator=(const BatchQueue&) = delete;
};

struct OrderIntake {
  // Set by the wiring before the first order; none of them is owned here.
  DbPool* pool = nullptr;            // each order leases one connection of it
  const ActiveShop* shop = nullptr;  // the ERP's active shop, read by every order
  LogFile* orderLog = nullptr;       // each order's document is written there before the order

  OrderSettings settings;  // read again at the start of every order
  // The ERP defaults of every order row, loaded by the first order that gets them and kept.
  std::optional<OrderDefaults> defaults;
  BatchQueue queue;
};

}  // namespace pos
