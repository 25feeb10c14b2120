// The server's start-up, serving and shutdown, on the record that main builds.
#include "server.h"

#include <csignal>
#include <string>

#include <uv.h>
#include <vips/vips.h>

#include <nlohmann/json.hpp>

#include "db/active_shop.h"
#include "db/pool.h"
#include "http/connection.h"
#include "http/http_server.h"
#include "http/router.h"
#include "http/tls_server.h"
#include "orders/order_endpoint.h"
#include "service/log.h"
#include "service/settings.h"
#include "sync/category_list.h"
#include "sync/composite_list.h"
#include "sync/customer_group_list.h"
#include "sync/deleted_entity_list.h"
#include "sync/images.h"
#include "sync/init_counts.h"
#include "sync/pairing.h"
#include "sync/product_list.h"

namespace pos {

namespace {

// Built-in certificate identity, handed to the POS app when no setting overrides it.
const char* const kDefaultCertificateFingerprint = "3F2A9C0B7D14E6A85B9F01C2D3E4F5A6B7C8D9E0";
const char* const kDefaultCertificateSerialNumber = "0A1B2C3D4E5F60718293A4B5C6D7E8F9";
const char* const kDefaultServerFingerprint =
    "5C-1D-8E-3A-7B-9F-02-C4-6D-E1-F8-4A-B3-27-90-5E-"
    "D6-0F-A9-3C-71-E5-48-B2-9D-06-CA-F3-14-8B-E7-5A";

Server& signalServer(uv_signal_t* handle) { return *static_cast<Server*>(handle->data); }

void stopServer(Server& server);

void onStopSignal(uv_signal_t* handle, int) { stopServer(signalServer(handle)); }

void installSignalHandlers(Server& server) {
  for (uv_signal_t* handle : {&server.sigint, &server.sigterm}) {
    uv_signal_init(server.loop, handle);
    handle->data = &server;
  }
  uv_signal_start(&server.sigint, onStopSignal, SIGINT);
  uv_signal_start(&server.sigterm, onStopSignal, SIGTERM);
}

// A rotation renames the log files and then sends SIGHUP; the lines after it go to new files
// of the same names. The handle does not keep the loop running.
void onSighup(uv_signal_t* handle, int) {
  Server& server = signalServer(handle);
  reopenLog(server.requestLog);
  reopenLog(server.orderLog);
}

void installLogReopenSignal(Server& server) {
  uv_signal_init(server.loop, &server.sighup);
  server.sighup.data = &server;
  uv_signal_start(&server.sighup, onSighup, SIGHUP);
  uv_unref(reinterpret_cast<uv_handle_t*>(&server.sighup));
}

// Runs between two callbacks, so an order being taken has finished. A second signal ends the
// process at once: stopping the handles gives both signals back their default action.
void stopServer(Server& server) {
  logMessage(LogLevel::INFO, "shutting down...");
  uv_signal_stop(&server.sigint);
  uv_signal_stop(&server.sigterm);
  uv_close(reinterpret_cast<uv_handle_t*>(&server.sigint), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&server.sigterm), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&server.http.listener), nullptr);
  // No client is read from any more. The batches are answered, each order not taken yet as
  // not taken, and the loop ends once every reply has been written (at most 30 s).
  drainConnections(server.http, [&server] { uv_stop(server.loop); });
  stopOrderBatches(server.orders);
}

// libvips' own start-up check: interface version 42, then vips_init.
void initImageLibrary(const char* programName) {
  int abi = vips_version(3) - vips_version(5);
  if (abi != 42) {
    g_log("VIPS", G_LOG_LEVEL_WARNING, "ABI mismatch");
    g_log("VIPS", G_LOG_LEVEL_WARNING, "library has ABI version %d", abi);
    g_log("VIPS", G_LOG_LEVEL_WARNING, "application needs ABI version %d", 42);
    vips_error("vips_init", "ABI mismatch");
    vips_error_exit("unable to init libvips");
  }
  if (vips_init(programName) != 0) vips_error_exit("unable to init libvips");
  // libvips would otherwise keep recent operations, with their images, alive after a request.
  vips_cache_set_max(0);
}

nlohmann::json buildServerIdentity() {
  nlohmann::json identity = nlohmann::json::object();
  identity["authToken"] = envString("AUTH_TOKEN", "");
  identity["certificateFingerprint"] =
      envString("CERTIFICATE_FINGERPRINT", kDefaultCertificateFingerprint);
  identity["certificateSerialNumber"] =
      envString("CERTIFICATE_SERIAL_NUMBER", kDefaultCertificateSerialNumber);
  identity["serverFingerprint"] = envString("SERVER_FINGERPRINT", kDefaultServerFingerprint);
  identity["mandantId"] = envString("MANDANT_ID", "1");
  identity["mandantName"] = envString("MANDANT_NAME", "Qv-Standard");
  identity["mandantDatabase"] = envString("MANDANT_DATABASE", "quorvane");
  return identity;
}

// What start-up loads from the database, run when the pool first reaches it: during start-up,
// or on the first reconnect of a server that started without it.
void onDatabaseReached(ErpState& erp) {
  logMessage(LogLevel::OK, "MSSQL connected: %s/%s", envString("MSSQL_SERVER", "localhost").c_str(),
             envString("MSSQL_DATABASE", "quorvane").c_str());
  if (loadActiveShop(erp.pool, erp.shop))
    logMessage(LogLevel::INFO, "Active shop ID: %d", erp.shop.kShop);
  else
    logMessage(LogLevel::WARN, "Active shop not loaded \u2014 sync filters and order mapping may be wrong");
  warnIfTaxZoneUnknown(erp.pool);
  loadCustomerGroupIds(erp.pool, erp.customerGroups);
}

using ErpHandler = void (*)(ErpState&, const Request&, Response&, RouteContext&);

// A route of the sync lists and images, which read the server's ERP.
RouteHandler onErp(Server& server, ErpHandler handler) {
  return [&server, handler](const Request& request, Response& response, RouteContext& context) {
    handler(server.erp, request, response, context);
  };
}

void registerRoutes(Server& server) {
  Router& router = server.http.router;
  // Routes are registered in the order of the route table as each handler exists.
  router.add("GET", "/v1/client", [&server](const Request& request, Response& response,
                                            RouteContext& context) {
    handleClient(server.pairing, request, response, context);
  });
  router.add("GET", "/v1/init", onErp(server, handleInit));
  router.add("GET", "/v1/category", onErp(server, handleCategory));
  router.add("GET", "/v1/product", onErp(server, handleProduct));
  router.add("GET", "/v1/productcomposite", onErp(server, handleProductComposite));
  router.add("GET", "/v1/deletedentity", onErp(server, handleDeletedEntity));
  router.add("GET", "/v1/customergroup", onErp(server, handleCustomerGroup));
  router.add("POST", "/v1/order", [&server](const Request& request, Response& response,
                                            RouteContext& context) {
    handleOrder(server.orders, request, response, context);
  });
  router.add("GET", "/v1/pimage", onErp(server, handleProductImage));
  router.add("GET", "/v1/cimage", onErp(server, handleCategoryImage));
}

}  // namespace

int runServer(Server& server, int argc, char** argv) {
  (void)argc;
  cacheTlsRecordBuffers();  // before anything allocates through OpenSSL
  loadEnvFile(".env");
  initImageLibrary(argv[0]);
  // A write to a peer that has gone must not end the process.
  signal(SIGPIPE, SIG_IGN);

  int port = envInt("PORT", 4443);
  std::string bindAddress = envString("BIND_ADDRESS", "0.0.0.0");
  server.loop = uv_default_loop();

  server.http.identity = buildServerIdentity();
  registerRoutes(server);

  server.pairing.addPending(envString("PAIRING_CODE", ""), "ZARN-POS");
  server.pairing.addSession(server.http.identity["authToken"].get<std::string>(), "ZARN-POS");

  DbPool& pool = server.erp.pool;
  pool.onFirstReached = [&server] { onDatabaseReached(server.erp); };
  pool.beforeBorrow = [&server] { flushGatheredOutput(server.http); };
  if (pool.connect() != 0) {
    logMessage(LogLevel::WARN, "MSSQL connection skipped");
    logMessage(LogLevel::WARN, "POS handshake will still work; sync from database is not available yet.");
  }

  server.http.requestCallback = handleRequest;
  server.http.requestLog = &server.requestLog;

  server.orders.pool = &server.erp.pool;
  server.orders.shop = &server.erp.shop;
  server.orders.orderLog = &server.orderLog;

  openRequestLog(server.requestLog, envString("LOG_FILE", "logs/requests.log"));
  openOrderLog(server.orderLog, envString("ORDER_LOG_FILE", "logs/orders.log"));

  if (startServer(server.http, server.loop, bindAddress.c_str(), port, "certs/cert.pem",
                  "certs/key.pem") != 0) {
    logMessage(LogLevel::ERROR, "failed to start TLS server");
    return 1;
  }

  installSignalHandlers(server);
  installLogReopenSignal(server);
  logMessage(LogLevel::INFO, "pairing code: %s", maskSecretValue(envString("PAIRING_CODE", "")).c_str());

  uv_run(server.loop, UV_RUN_DEFAULT);

  closeRequestLog(server.requestLog);
  closeOrderLog(server.orderLog);
  pool.shutdown();
  vips_shutdown();
  logMessage(LogLevel::INFO, "shutdown complete.");
  return 0;
}

}  // namespace pos
