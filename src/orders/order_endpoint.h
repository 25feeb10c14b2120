// POST /v1/order: a batch of POS orders, each answered with its own result.
#pragma once

#include <cstddef>
#include <string>

#include "http/request.h"
#include "http/router.h"
#include "orders/order_body.h"

namespace pos {

struct OrderIntake;

// Deepest nesting of arrays and objects a body may have; deeper bodies are refused whole,
// because serialising or copying such a value would recurse once per level.
inline constexpr size_t kMaxOrderBodyDepth = 256;

// Most JSON values (scalars, arrays and objects, the order itself included) one order may hold.
// A sale holds a few hundred (a dozen members, two addresses, about fifteen per position and a
// few per payment), a sale of 2,000 positions about 30,000. Only the order being processed is
// held as a document, so this bounds the memory of a batch and the work of one loop turn
// (about 0.1 s and 20 MB for an order at the limit); a larger order fails with its own result
// and is never built.
inline constexpr size_t kMaxOrderValues = 100000;

// Longest text (a string value or member name, the externalId aside) one order may hold. The
// ERP's text columns are far shorter (its numbers and names are indexed, which SQL Server allows
// only for keys of at most 1,700 bytes), and every text the order writes goes to the database
// while the loop waits; a longer one fails the order with its own result before it is built.
inline constexpr size_t kMaxOrderTextBytes = 64 * 1024;

// Answers 500 "[]" for a body that is not one JSON text, one nested too deeply and a batch of
// more than kMaxBatchOrders orders; otherwise one result per element of the body's `orders`
// array, in order: {"externalOrderId", "message", "status"}. The orders of a batch are taken
// one per loop turn and the reply follows the last (deferReply); a batch waits until the ones
// before it have been answered. Without a connection to wait on, the whole batch is taken
// within the call.
void handleOrder(OrderIntake& intake, const Request& request, Response& response,
                 RouteContext& context);

// Shutdown, between two orders: every batch, the running one and those waiting, is answered
// now, its orders not taken yet with status ERROR and a message saying that the server is
// shutting down (nothing of them is written, so a re-sent batch books them).
void stopOrderBatches(OrderIntake& intake);

}  // namespace pos
