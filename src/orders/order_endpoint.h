// POST /v1/order: a batch of POS orders, each answered with its own result.
#pragma once

#include <cstddef>
#include <string>

#include "http/request.h"
#include "http/router.h"

// Deepest nesting of arrays and objects a body may have; deeper bodies are refused whole,
// because serialising or copying such a value would recurse once per level.
inline constexpr size_t kMaxOrderBodyDepth = 256;

// The deepest nesting of arrays and objects in JSON text (brackets inside strings ignored).
size_t jsonNestingDepth(const std::string& text);

// Answers 500 "[]" for a body that is not one JSON text; otherwise one result per element of
// the body's `orders` array, in order: {"externalOrderId", "message", "status"}.
void handleOrder(const Request& request, Response& response, RouteContext& context);
