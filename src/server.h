// The process state: one record, built by main and handed to the parts that need it.
#pragma once

#include <uv.h>

#include "db/erp_state.h"
#include "http/http_server.h"
#include "orders/order_intake.h"
#include "service/log.h"
#include "sync/pairing.h"

namespace pos {

// The parts hold pointers to the log files and the ERP state, which are declared first so that
// they are destroyed last.
struct Server {
  uv_loop_t* loop = nullptr;
  LogFile requestLog;     // LOG_FILE
  LogFile orderLog;       // ORDER_LOG_FILE
  ErpState erp;           // the pool, the active shop and the customer-group ids
  HttpServer http;        // the listener, the connections and the routes
  PairingState pairing;   // the pending codes and sessions of the handshake
  OrderIntake orders;     // POST /v1/order: its batches, settings and ERP defaults
  uv_signal_t sigint{};   // SIGINT and SIGTERM stop the server
  uv_signal_t sigterm{};
  uv_signal_t sighup{};   // reopens the log files after a rotation
};

// Start-up, serving until a stop signal, and shutdown; the process's exit status.
int runServer(Server& server, int argc, char** argv);

}  // namespace pos
