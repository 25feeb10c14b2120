// Answers of the stand-in ERP to the statements of order intake: order defaults, running numbers,
// table keys, customers, payment methods and payments. Everything runs on the caller's SQLite
// connection, so it belongs to the order's transaction and a rollback gives all of it back.

#include <sql.h>

#include <string>
#include <vector>

#include "registry.h"

namespace erp {
namespace {

// SQL Server's GETDATE(): the server's local time.
const char* const kNow = "strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime')";

// The platform is sent twice, once for the lookup and once as the result, and an unknown one
// becomes 1. Sorting by nStandard descending prefers the standard customer group, and the lower
// key settles a tie.
const char* const kDefaults =
    "SELECT (SELECT MAX(kFirmaHistory) FROM dbo.tFirmaHistory) AS kFirmaHistory, "
    "(SELECT MIN(kVersandArt) FROM dbo.tVersandArt) AS kVersandArt, "
    "(SELECT TOP 1 kKundenGruppe FROM dbo.tKundenGruppe ORDER BY nStandard DESC, kKundenGruppe) "
    "AS kKundengruppe, "
    "(SELECT CASE WHEN EXISTS (SELECT 1 FROM dbo.tPlattform WHERE nPlattform = ?) THEN ? ELSE 1 "
    "END) AS kPlattform";

// The double assignment stores the raised value in @n: a counter at 41 becomes 42 and the caller
// gets 42. The table key statement below works the other way round.
const char* const kRunningNumber =
    "DECLARE @n INT, @cPrefix NVARCHAR(50), @cSuffix NVARCHAR(50);"
    "UPDATE dbo.tLaufendeNummern SET @n = nNummer = nNummer + 1, @cPrefix = cPrefix, "
    "@cSuffix = cSuffix WHERE kLaufendeNummer = ?;"
    "SELECT @n AS nNummer, @cPrefix AS cPrefix, @cSuffix AS cSuffix";

// @pk takes nummer as it was before the update: at 41 the caller gets 41 and the table holds 42.
const char* const kTableKey =
    "DECLARE @pk INT;UPDATE dbo.tpk SET @pk = nummer, nummer = nummer + 1, dChanged = GETDATE() "
    "WHERE cName = ?;SELECT @pk AS pk";

const char* const kCustomerByNumber =
    "SELECT TOP 1 kKunde, kKundenGruppe FROM dbo.tKunde WHERE cKundenNr = ?";
// Several customers may carry the 'Y' mark; the ORDER BY makes the lowest kKunde the one that is
// used each time.
const char* const kWalkInCustomer =
    "SELECT TOP 1 kKunde, kKundenGruppe FROM dbo.tKunde WHERE cKassenKunde = 'Y' ORDER BY kKunde";

// The markers are scattered among constants, and customerTypeRow repeats this layout by hand. A
// change to the column or value list has to be made there as well, or values land in the wrong
// columns.
const char* const kInsertCustomer =
    "DECLARE @returnValue INT;DECLARE @p1 dbo.TYPE_spkundeInsert;INSERT INTO @p1 ("
    "kInetKunde, kKundenKategorie, cKundenNr, cFirma, cAnrede, cTitel, cVorname, cName, "
    "cStrasse, cPLZ, cOrt, cLand, cTel, cFax, cEMail, dErstellt, cMobil, fRabatt, cUSTID, "
    "cNewsletter, cZusatz, cEbayName, kBuyer, cAdressZusatz, cGeburtstag, cWWW, cSperre, cPostID, "
    "kKundenGruppe, nZahlungsziel, kSprache, cISO, cBundesland, cHerkunft, cKassenKunde, cHRNr, "
    "kZahlungsart, nDebitorennr, cSteuerNr, nKreditlimit, kKundenDrucktext, nMahnstopp, "
    "nMahnrhythmus, kFirma, fProvision, nVertreter, fSkonto, nSkontoInTagen"
    ") VALUES ("
    "0, 0, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, GETDATE(), ?, ?, NULL, "
    "'N', N'', N'', 0, ?, ?, N'', 'N', NULL, "
    "?, 0, ?, ?, ?, ?, ?, N'', "
    "0, ?, N'', 0, 0, 0, "
    "0, 0, NULL, 0, 0, 0"
    ");EXEC @returnValue = Kunde.spKundeInsert @daten = @p1;SELECT @returnValue AS kKunde";

const char* const kMethodByName =
    "SELECT TOP 1 kZahlungsart, cName FROM dbo.tZahlungsart WHERE cName = ?";

// The caller supplies kZahlungsart itself; the statement neither creates nor returns a key.
const char* const kInsertMethod =
    "INSERT INTO dbo.tZahlungsart (kZahlungsart, cName, cPrtString, nLastschrift, cPrtStringVor, "
    "cPaymentOption, cKonto, nAusliefernVorZahlung, nPrioritaet, nMahnwesenAktiv, fSkontoWert, "
    "nSkontoZeitraum, nMatchingOptionen, nIstStandard, nAktiv) "
    "VALUES (?, ?, '', 0, '', '', '', 0, 0, 0, 0, 0, 0, 0, 1)";

// The first six markers fill the first six columns. The seventh is kZahlungsart and the eighth
// cExternalTransactionId, because constants sit between them.
const char* const kInsertPayment =
    "INSERT INTO dbo.tZahlung (kZahlung, cName, dDatum, fBetrag, kBestellung, kBenutzer, "
    "nAnzahlung, cHinweis, kZahlungsart, nKeinExport, cExternalTransactionId, nZuweisungstyp, "
    "nZahlungstyp, cZuweisungsinfo, nZuweisungswertung) "
    "VALUES (?, ?, ?, ?, ?, ?, 0, '', ?, 0, ?, 0, 0, '', 0)";

// The row of the table variable as SQL Server would hold it: the 48 columns in order, with the
// constants of the VALUES list and the 24 parameters in their places.
std::vector<std::pair<std::string, Value>> customerTypeRow(const Exec& e, const Value& now) {
  // Parameters are indexed without a bounds check, so the caller must have made sure that there
  // are 24.
  const auto& p = e.params;
  // NULL and empty text are kept apart as in the batch: cUSTID, cPostID and fProvision are NULL,
  // while cWWW or cHRNr are empty strings.
  Value zero = Value::integer(0), null = Value::null(), empty = Value::text(""), no = Value::text("N");
  // The index moves on only at a marker: cEMail is p[12] and cMobil is p[13], although dErstellt
  // stands between them, because the batch fills that column with GETDATE().
  return {
      {"kInetKunde", zero},    {"kKundenKategorie", zero}, {"cKundenNr", p[0]},
      {"cFirma", p[1]},        {"cAnrede", p[2]},          {"cTitel", p[3]},
      {"cVorname", p[4]},      {"cName", p[5]},            {"cStrasse", p[6]},
      {"cPLZ", p[7]},          {"cOrt", p[8]},             {"cLand", p[9]},
      {"cTel", p[10]},         {"cFax", p[11]},            {"cEMail", p[12]},
      {"dErstellt", now},      {"cMobil", p[13]},          {"fRabatt", p[14]},
      {"cUSTID", null},        {"cNewsletter", no},        {"cZusatz", empty},
      {"cEbayName", empty},    {"kBuyer", zero},           {"cAdressZusatz", p[15]},
      {"cGeburtstag", p[16]},  {"cWWW", empty},            {"cSperre", no},
      {"cPostID", null},       {"kKundenGruppe", p[17]},   {"nZahlungsziel", zero},
      {"kSprache", p[18]},     {"cISO", p[19]},            {"cBundesland", p[20]},
      {"cHerkunft", p[21]},    {"cKassenKunde", p[22]},    {"cHRNr", empty},
      {"kZahlungsart", zero},  {"nDebitorennr", p[23]},    {"cSteuerNr", empty},
      {"nKreditlimit", zero},  {"kKundenDrucktext", zero}, {"nMahnstopp", zero},
      {"nMahnrhythmus", zero}, {"kFirma", zero},           {"fProvision", null},
      {"nVertreter", zero},    {"fSkonto", zero},          {"nSkontoInTagen", zero},
  };
}

// Inserts the 48 columns of the table-type row, after the given leading columns, into a table.
void insertTypeRow(Exec& e, const std::string& table, std::vector<std::pair<std::string, Value>> row) {
  // A row of kKunde and cName gives the columns "kKunde, cName" and the markers "?1, ?2". Table
  // and column names go into the SQL unquoted, so they must come from the code and not from data.
  std::string columns, markers;
  std::vector<Value> args;
  for (auto& [name, value] : row) {
    // Added before the marker is built, so that the size of args is already the one-based number
    // of this value. Moving is fine because the row was taken by value.
    args.push_back(std::move(value));
    columns += (columns.empty() ? "" : ", ") + name;
    markers += (markers.empty() ? "?" : ", ?") + std::to_string(args.size());
  }
  e.run("INSERT INTO " + table + " (" + columns + ") VALUES (" + markers + ")", args);
}

// Kunde.spKundeInsert, emulated plainly: a new dbo.tKunde row from the 48 columns, the call in
// main.standin_call with the table-type row copied to dbo.TYPE_spkundeInsert, the new key as the
// return status.
void insertCustomer(Exec& e) {
  if (e.params.size() != 24) e.fail("07002", "stand-in: Kunde.spKundeInsert batch needs 24 parameters");
  Value now = e.scalar(std::string("SELECT ") + kNow, {});
  e.addCount(1);  // INSERT INTO @p1

  ResultSet own;  // the procedure's own rowset (TestErp::setProcedureRowsets), before its work
  own.columns = {"nStatus"};
  own.types = {SQL_INTEGER};
  own.rows = {{Value::integer(0)}};
  e.procedure(own, [row = customerTypeRow(e, now)](Exec& e) mutable {
    Value key = e.scalar("SELECT COALESCE(MAX(kKunde), 0) + 1 FROM dbo.tKunde", {});
    auto customer = row;
    customer.insert(customer.begin(), {"kKunde", key});
    insertTypeRow(e, "dbo.tKunde", customer);

    e.recordCall("Kunde.spKundeInsert", row);
    Value call = e.scalar("SELECT MAX(kCall) FROM main.standin_call", {});
    row.insert(row.begin(), {"kCall", call});
    insertTypeRow(e, "dbo.TYPE_spkundeInsert", row);

    ResultSet status;
    status.columns = {"kKunde"};
    status.types = {SQL_INTEGER};
    status.rows = {{key}};
    e.addResult(status);
  });
}

// SET @n = nNummer = nNummer + 1: the raised number. Without a counter row the variables stay
// NULL and the final SELECT still gives its one row.
void runningNumber(Exec& e) {
  // RETURNING yields the values after the update, which is the raised number wanted here.
  ResultSet raised = e.query(
      "UPDATE dbo.tLaufendeNummern SET nNummer = nNummer + 1 WHERE kLaufendeNummer = ?1 "
      "RETURNING nNummer, cPrefix, cSuffix",
      {e.params.at(0)});
  // Reports 0 when the counter does not exist, although a row of NULLs still follows.
  e.addCount(static_cast<int64_t>(raised.rows.size()));
  ResultSet out;
  out.columns = {"nNummer", "cPrefix", "cSuffix"};
  out.types = {SQL_INTEGER, SQL_WVARCHAR, SQL_WVARCHAR};
  out.rows = {raised.rows.empty() ? std::vector<Value>{Value::null(), Value::null(), Value::null()}
                                  : raised.rows.front()};
  e.addResult(out);
}

// SET @pk = nummer, nummer = nummer + 1: the key as it was before the update.
void tableKey(Exec& e) {
  // RETURNING sees the raised value, so one is subtracted to get back to the key before the
  // update: 41 becomes 42 and 41 is returned.
  ResultSet taken = e.query(std::string("UPDATE dbo.tpk SET nummer = nummer + 1, dChanged = ") + kNow +
                                " WHERE cName = ?1 RETURNING nummer - 1",
                            {e.params.at(0)});
  e.addCount(static_cast<int64_t>(taken.rows.size()));
  ResultSet out;
  out.columns = {"pk"};
  out.types = {SQL_INTEGER};
  // An unknown table name gives one row with NULL, not an empty result, as the final SELECT of a
  // variable does.
  out.rows = {{taken.rows.empty() ? Value::null() : taken.rows.front().front()}};
  e.addResult(out);
}

// The number and key statements are answered by functions because they need an update count and a
// guaranteed result row; the customer insert also records its call. The remaining statements only
// need SQLite wording with numbered markers.
struct Registration {
  Registration() {
    registerTranslation(
        kDefaults,
        "SELECT (SELECT MAX(kFirmaHistory) FROM dbo.tFirmaHistory) AS kFirmaHistory, "
        "(SELECT MIN(kVersandArt) FROM dbo.tVersandArt) AS kVersandArt, "
        "(SELECT kKundenGruppe FROM dbo.tKundenGruppe ORDER BY nStandard DESC, kKundenGruppe "
        "LIMIT 1) AS kKundengruppe, "
        "(SELECT CASE WHEN EXISTS (SELECT 1 FROM dbo.tPlattform WHERE nPlattform = ?1) THEN ?2 "
        "ELSE 1 END) AS kPlattform");
    registerStatement(kRunningNumber, runningNumber);
    registerStatement(kTableKey, tableKey);
    registerTranslation(kCustomerByNumber,
                        "SELECT kKunde, kKundenGruppe FROM dbo.tKunde WHERE cKundenNr = ?1 LIMIT 1");
    registerTranslation(kWalkInCustomer,
                        "SELECT kKunde, kKundenGruppe FROM dbo.tKunde WHERE cKassenKunde = 'Y' "
                        "ORDER BY kKunde LIMIT 1");
    registerStatement(kInsertCustomer, insertCustomer);
    registerTranslation(kMethodByName,
                        "SELECT kZahlungsart, cName FROM dbo.tZahlungsart WHERE cName = ?1 LIMIT 1");
    registerTranslation(
        kInsertMethod,
        "INSERT INTO dbo.tZahlungsart (kZahlungsart, cName, cPrtString, nLastschrift, cPrtStringVor, "
        "cPaymentOption, cKonto, nAusliefernVorZahlung, nPrioritaet, nMahnwesenAktiv, fSkontoWert, "
        "nSkontoZeitraum, nMatchingOptionen, nIstStandard, nAktiv) "
        "VALUES (?1, ?2, '', 0, '', '', '', 0, 0, 0, 0, 0, 0, 0, 1)");
    // Only the payment date, the third parameter, passes through standin_datetime; the others are
    // stored as bound.
    registerTranslation(
        kInsertPayment,
        "INSERT INTO dbo.tZahlung (kZahlung, cName, dDatum, fBetrag, kBestellung, kBenutzer, "
        "nAnzahlung, cHinweis, kZahlungsart, nKeinExport, cExternalTransactionId, nZuweisungstyp, "
        "nZahlungstyp, cZuweisungsinfo, nZuweisungswertung) "
        "VALUES (?1, ?2, standin_datetime(?3), ?4, ?5, ?6, 0, '', ?7, 0, ?8, 0, 0, '', 0)");
  }
};

// The constructor registers the intake statements during static initialization; nothing reads the
// object afterwards.
const Registration registration;

}  // namespace
}  // namespace erp
