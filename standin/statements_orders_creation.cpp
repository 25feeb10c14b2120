// Answers of the stand-in ERP to the statements of order creation: the POS order mapping, the
// order row, its addresses and positions, the position mappings, the picklist session and the
// four picklist procedures, and the totals procedure. Everything runs on the caller's SQLite
// connection, so it belongs to the order's transaction and a rollback gives all of it back.
//
// The picklist procedures are emulated plainly: they check that their XML documents are well
// formed and name positions, orders and the session of this transaction, record their arguments
// in main.standin_call, and keep the state of each position in Auslieferung.tPicklistePos
// (1 reserved, 2 picked, 3 delivered). While main.standin_commit_veto holds a row, the commit that
// follows the totals procedure is refused, so tests can see an order whose commit fails.

#include <sql.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "registry.h"

namespace erp {
namespace {

// SQL Server's GETDATE(): the server's local time.
const char* const kNow = "strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime')";

// Lookup is by exact text, so a changed blank or line split in these constants leaves the
// statement without an answer. The LEFT JOIN still returns a mapping whose order row is gone, with
// a NULL cAuftragsNr, and the highest kAuftrag wins when a pair has several.
const char* const kFindMapping =
    "SELECT TOP 1 m.kAuftrag, a.cAuftragsNr FROM Pos.tAuftragMapping m LEFT JOIN Verkauf.tAuftrag a "
    "ON a.kAuftrag = m.kAuftrag WHERE m.kPosAuftrag = ? AND m.kShopSubShop = ? AND m.kAuftrag IS "
    "NOT NULL ORDER BY m.kAuftrag DESC";

// The markers are kAuftrag, kPosAuftrag and kShopSubShop in that order, and saveMapping uses them
// as ?1 to ?3. The closing semicolon belongs to the text, since parseRefusal turns away a MERGE
// without it.
const char* const kSaveMapping =
    "MERGE INTO Pos.tAuftragMapping WITH (HOLDLOCK) AS Target USING (SELECT ? AS kAuftrag, ? AS "
    "kPosAuftrag, ? AS kShopSubShop) AS Source ON Target.kPosAuftrag = Source.kPosAuftrag AND "
    "Target.kShopSubShop = Source.kShopSubShop WHEN MATCHED THEN UPDATE SET Target.kAuftrag = "
    "Source.kAuftrag WHEN NOT MATCHED BY TARGET THEN INSERT (kAuftrag, kPosAuftrag, kShopSubShop) "
    "VALUES (Source.kAuftrag, Source.kPosAuftrag, Source.kShopSubShop);";

// There are 22 columns but only 17 markers, because five values are literals. Marker numbers
// therefore drift from column positions: kBenutzer is the fourth column but the third marker.
const char* const kInsertOrder =
    "DECLARE @t TABLE ([kAuftrag] INT);INSERT INTO Verkauf.tAuftrag (cAuftragsNr, dErstellt, "
    "nKomplettAusgeliefert, kBenutzer, kKunde, kBenutzerErstellt, nType, fFaktor, kFirmaHistory, "
    "kSprache, cVersandlandWaehrung, fVersandlandWaehrungFaktor, fFinanzierungskosten, cWaehrung, "
    "kPlattform, kShop, cKundenNr, cVersandlandISO, kVersandArt, kZahlungsart, kKundengruppe, "
    "cExterneAuftragsnummer) OUTPUT inserted.kAuftrag INTO @t VALUES (?, ?, 0, ?, ?, ?, 1, 1.0, ?, "
    "?, ?, 1.0, 0.0, ?, ?, ?, ?, ?, ?, ?, ?, ?);SELECT kAuftrag FROM @t";

const char* const kInsertAddress =
    "INSERT INTO Verkauf.tAuftragAdresse (kAuftrag, kKunde, cFirma, cAnrede, cTitel, cVorname, "
    "cName, cStrasse, cPLZ, cOrt, cLand, cTel, cZusatz, cAdressZusatz, cMobil, cMail, cFax, "
    "cBundesland, cISO, nTyp, nZolldokumenteErforderlich) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, 0)";

const char* const kFindArticle = "SELECT TOP 1 kArtikel FROM dbo.tArtikel WHERE cArtNr = ?";

// The literals for nReserviert, fFaktor and kSteuerschluessel leave 13 markers for 16 columns, so
// cName, the fifth column, is marker 4 and fRabatt, the last, is marker 13.
const char* const kInsertPosition =
    "DECLARE @t TABLE ([kAuftragPosition] INT);INSERT INTO Verkauf.tAuftragPosition (kArtikel, "
    "kAuftrag, cArtNr, nReserviert, cName, cHinweis, fAnzahl, fVkNetto, fMwSt, cNameStandard, "
    "kSteuerklasse, nType, cEinheit, fFaktor, kSteuerschluessel, fRabatt) OUTPUT "
    "inserted.kAuftragPosition INTO @t VALUES (?, ?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1.0, 3, ?);"
    "SELECT kAuftragPosition FROM @t";

const char* const kInsertPositionMapping =
    "INSERT INTO Pos.tAuftragPositionMapping (kAuftragPosition, kPosAuftragPosition, kShopSubShop) "
    "VALUES (?, ?, ?)";

// The INSERT into the table variable reports a row count of its own before the procedure runs,
// which is why orderTotals begins with a count of 1.
const char* const kOrderTotals =
    "DECLARE @auftrag_calc Verkauf.TYPE_spAuftragEckdatenBerechnen;INSERT INTO @auftrag_calc "
    "VALUES (?);EXEC Verkauf.spAuftragEckdatenBerechnen @auftrag = @auftrag_calc";

// A warehouse whose nAktiv is NULL counts as active. The lowest nAuslieferungsPrio wins, and equal
// priorities are settled by the smaller key, so the choice is repeatable.
const char* const kLocalWarehouse =
    "SELECT TOP 1 kWarenLager FROM dbo.tWarenLager WHERE nFulfillment = 0 AND ISNULL(nAktiv, 1) = 1 "
    "ORDER BY nAuslieferungsPrio, kWarenLager";

const char* const kOpenSession =
    "DECLARE @t TABLE ([kSessionId] INT);INSERT INTO dbo.tSessionId (cRechnername, kBenutzer, "
    "dLastAction) OUTPUT inserted.kSessionId INTO @t VALUES (?, ?, DATEADD(day, 10, GETDATE()));"
    "SELECT kSessionId FROM @t;";

// Five markers: positions, warehouses, nOptions, kBenutzer, kSessionId. @Warenlagereingaenge is a
// literal NULL and takes no index, which matters for the numbers passed to intParam in
// reservePositions.
const char* const kReserve =
    "DECLARE @xBestellpositionen XML = CONVERT(XML, ?);DECLARE @xLaeger XML = CONVERT(XML, ?);"
    "EXEC Auslieferung.spReserviereBestellpositionen @Bestellpositionen = @xBestellpositionen, "
    "@Laeger = @xLaeger, @Warenlagereingaenge = NULL, @nOptions = ?, @kBenutzer = ?, "
    "@kSessionId = ?";

// Only three values are bound. @nTeillieferung is fixed at 0 in the text, so commitPicklists
// records it as a constant and finds kSessionId at index 2.
const char* const kCommitPicklists =
    "DECLARE @xBestellungen XML = CONVERT(XML, ?);DECLARE @xResult XML;"
    "EXEC Auslieferung.spPicklistenUebernehmen @Bestellungen = @xBestellungen, @kBenutzer = ?, "
    "@nTeillieferung = 0, @kSessionId = ?, @xResult = @xResult OUTPUT";

// The last SELECT hands the output parameter back as a rowset, so deliverPicklists has to end with
// a result of one column named xResult.
const char* const kDeliverPicklists =
    "DECLARE @xHinweise XML = NULL;DECLARE @xPakete XML = CONVERT(XML, ?);DECLARE @xResult XML;"
    "EXEC Auslieferung.spPicklistenAusliefern @xHinweise = @xHinweise, @Pakete = @xPakete, "
    "@nOptions = ?, @kBenutzer = ?, @kSessionId = ?, @xResult = @xResult OUTPUT;"
    "SELECT @xResult AS xResult";

// The arguments are positional here: kBenutzer comes first, then kSessionId.
const char* const kDiscardPicklists = "{CALL Auslieferung.spPicklistenVerwerfen(?, ?)}";

const char* const kCloseSession = "DELETE FROM dbo.tSessionId WHERE kSessionId = ?";

// --- A small reader of the element-only XML the procedures take -------------------------------

struct XmlNode {
  std::string name;
  std::string text;  // content of a leaf
  std::vector<XmlNode> children;
};

// Elements without attributes, declarations, comments or entities; a node holds either text or
// child elements. Anything else fails like CONVERT(XML, ...) on text that is not well formed.
struct XmlReader {
  // Both members are references, so the Exec and the parsed string must outlive the reader. The
  // index i is the only state that moves, and each method leaves it just past what it consumed.
  Exec& e;
  const std::string& s;
  size_t i = 0;

  // The position is reported counting from one, so a fault at the very start, where i is 0, reads
  // as character 1. Exec::fail throws, which unwinds all nested element() calls at once.
  [[noreturn]] void bad(const std::string& what) {
    e.fail("42000", "XML parsing: character " + std::to_string(i + 1) + ", " + what, 9400);
  }
  // The cast to unsigned char is required because isspace is undefined for negative char values,
  // which bytes of UTF-8 text can be.
  void skipBlanks() {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  }
  // Reads letters, digits and underscores and stops at the first other character without judging
  // it. The caller checks what follows, so a prefixed name fails at its colon.
  std::string name() {
    size_t start = i;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
    if (i == start) bad("illegal name character");
    return s.substr(start, i - start);
  }
  // Recursive descent: on entry i stands on the opening bracket, on return just behind the end
  // tag's closing bracket. Children are parsed by calling itself, so the call depth equals the
  // nesting depth.
  XmlNode element() {
    if (i >= s.size() || s[i] != '<') bad("expected an element");
    ++i;
    XmlNode node;
    node.name = name();
    // An attribute leaves i on the blank after the name and a self-closing element leaves it on
    // the slash, so both end here.
    if (i >= s.size() || s[i] != '>') bad("attributes and empty elements are not expected");
    ++i;
    // Takes the run up to the next tag. For a leaf this is its value; for a parent it is the
    // indentation before the first child.
    size_t textStart = i;
    while (i < s.size() && s[i] != '<') {
      if (s[i] == '&' || s[i] == '>') bad("unexpected character in content");
      ++i;
    }
    std::string text = s.substr(textStart, i - textStart);
    for (;;) {
      // Two characters are needed to tell an end tag from a child's start tag. This also catches
      // input that ran out while reading text, before s[i + 1] is looked at.
      if (i + 1 >= s.size()) bad("unexpected end of input");
      if (s[i + 1] == '/') break;
      // Reaching this point means a child begins, so the text before it may hold nothing but
      // blanks. A number followed by a child element is refused.
      if (text.find_first_not_of(" \t\r\n") != std::string::npos) bad("mixed content");
      node.children.push_back(element());
      skipBlanks();
    }
    i += 2;
    // The name is read again from the end tag and compared exactly, including case.
    if (name() != node.name) bad("end tag does not match start tag <" + node.name + ">");
    if (i >= s.size() || s[i] != '>') bad("expected '>'");
    ++i;
    // Leaf text is kept untrimmed, so blanks around a number reach intOf and are refused there. A
    // parent keeps an empty text, which makes intOf and realOf reject it too.
    if (node.children.empty()) node.text = text;
    return node;
  }
  // A document: one or more top-level elements (SQL Server's XML type takes fragments).
  std::vector<XmlNode> fragment() {
    std::vector<XmlNode> nodes;
    // Empty or blank input yields an empty list and no error here. The callers decide:
    // reservePositions and ordersWithPositions both refuse a document without elements.
    skipBlanks();
    while (i < s.size()) {
      nodes.push_back(element());
      skipBlanks();
    }
    return nodes;
  }
};

std::vector<XmlNode> parseXml(Exec& e, const Value& v) {
  // A NULL, number or blob parameter stops here, because the reader works on v.s, which only a
  // text value fills meaningfully for it.
  if (v.kind != Value::Text) e.fail("42000", "stand-in: XML document expected as text", 9400);
  XmlReader reader{e, v.s};
  return reader.fragment();
}

[[noreturn]] void procedureError(Exec& e, const std::string& procedure, const std::string& what) {
  e.fail("42000", procedure + ": " + what, 50000);
}

// The children of an element, exactly the names given, in that order.
const std::vector<XmlNode>& expectChildren(Exec& e, const std::string& procedure, const XmlNode& node,
                                           const std::vector<std::string>& names) {
  // With a different number of children the loop is never entered, so neither list is indexed past
  // its end. The result refers into node, which must stay alive while the caller uses it, and
  // callers may then index it without further checks.
  bool ok = node.children.size() == names.size();
  for (size_t k = 0; ok && k < names.size(); ++k) ok = node.children[k].name == names[k];
  if (!ok) procedureError(e, procedure, "unexpected content of <" + node.name + ">");
  return node.children;
}

int64_t intOf(Exec& e, const std::string& procedure, const XmlNode& node) {
  const std::string& t = node.text;
  // A leading minus moves the digit check by one. "-5" passes, while "", "-", "+5" and " 5" fail,
  // because at least one digit and nothing but digits must follow.
  size_t start = t.size() > 0 && t[0] == '-' ? 1 : 0;
  if (t.size() == start || t.find_first_not_of("0123456789", start) != std::string::npos)
    procedureError(e, procedure, "<" + node.name + "> is not an integer: " + t);
  // The digits are already checked, so no end pointer is needed. strtoll clamps a value outside
  // the 64-bit range to the nearest limit.
  return std::strtoll(t.c_str(), nullptr, 10);
}

double realOf(Exec& e, const std::string& procedure, const XmlNode& node) {
  char* end = nullptr;
  double v = std::strtod(node.text.c_str(), &end);
  // strtod on an empty text stops at the terminator just as after a full parse, so emptiness is
  // tested separately. Trailing characters, as in "1.5kg", leave end before the terminator and are
  // refused.
  if (node.text.empty() || *end != '\0') procedureError(e, procedure, "<" + node.name + "> is not a number");
  return v;
}

// index counts markers from zero and name serves only the message. The value must be bound as an
// integer: NULL, or digits sent as text, is refused and not converted.
int64_t intParam(Exec& e, size_t index, const std::string& procedure, const std::string& name) {
  if (e.params.size() <= index || e.params[index].kind != Value::Int)
    procedureError(e, procedure, "@" + name + " must be an integer");
  return e.params[index].i;
}

void requireSession(Exec& e, const std::string& procedure, int64_t kSessionId, int64_t kBenutzer) {
  // scalar gives NULL both for a missing row and for a stored NULL, so a session without a user is
  // reported as no session as well.
  Value owner = e.scalar("SELECT kBenutzer FROM dbo.tSessionId WHERE kSessionId = ?1", {Value::integer(kSessionId)});
  if (owner.isNull()) procedureError(e, procedure, "no session " + std::to_string(kSessionId));
  if (owner.i != kBenutzer) procedureError(e, procedure, "session belongs to another user");
}

// Each procedure is emulated for a single option value. Any other is refused so that a caller does
// not get the behavior of a different option unnoticed.
void expectOption(Exec& e, const std::string& procedure, const std::string& name, int64_t got, int64_t want) {
  if (got != want)
    procedureError(e, procedure, "@" + name + " " + std::to_string(got) + " is not supported by the stand-in");
}

// --- Mapping ----------------------------------------------------------------------------------

// MERGE ... WITH (HOLDLOCK): every row of the pair gets the new order, or one row is inserted.
void saveMapping(Exec& e) {
  // The update comes first because its count decides about the insert. SQLite counts matched rows
  // even when the value stays the same, so saving an identical mapping again reports 1 and adds no
  // second row.
  int64_t updated = e.run("UPDATE Pos.tAuftragMapping SET kAuftrag = ?1 WHERE kPosAuftrag = ?2 AND kShopSubShop = ?3",
                          e.params);
  if (updated == 0)
    e.run("INSERT INTO Pos.tAuftragMapping (kAuftrag, kPosAuftrag, kShopSubShop) VALUES (?1, ?2, ?3)", e.params);
  // Reports what the MERGE would: the number of updated rows, or 1 for the inserted one.
  e.addCount(updated == 0 ? 1 : updated);
}

// --- Totals -----------------------------------------------------------------------------------

// One refusal of the next commit on the connection that armed it.
int refuseCommitOnce(void* armed) { return static_cast<std::atomic<bool>*>(armed)->exchange(false) ? 1 : 0; }

// A rowset a procedure returns of its own before its work (TestErp::setProcedureRowsets).
ResultSet ownRowset(const std::string& column, const Value& value) {
  ResultSet own;
  own.columns = {column};
  own.types = {SQL_INTEGER};
  own.rows = {{value}};
  return own;
}

void orderTotalsWork(Exec& e, const Value& kAuftrag);

// Verkauf.spAuftragEckdatenBerechnen: the order's totals from its positions and payments.
void orderTotals(Exec& e) {
  Value kAuftrag = e.params.at(0);
  // The veto table is read when the totals are computed, not at commit time, so a row added after
  // this call does not affect the commit that follows.
  if (!e.scalar("SELECT 1 FROM main.standin_commit_veto LIMIT 1", {}).isNull()) {
    // The flag is static because SQLite keeps the pointer after this function has returned. The
    // hook stays installed; once the flag has been exchanged for false it returns 0 and later
    // commits go through. A nonzero return turns the commit into a rollback.
    static std::atomic<bool> armed{false};
    armed = true;
    sqlite3_commit_hook(e.db, refuseCommitOnce, &armed);
  }
  e.addCount(1);  // INSERT INTO @auftrag_calc
  // The work may run as a later step, after this function has returned, so kAuftrag is captured by
  // value. The inner e is the Exec of that step and deliberately hides the outer one.
  e.procedure(ownRowset("kAuftrag", kAuftrag), [kAuftrag](Exec& e) { orderTotalsWork(e, kAuftrag); });
}

// The work of Verkauf.spAuftragEckdatenBerechnen for one order.
void orderTotalsWork(Exec& e, const Value& kAuftrag) {
  // The key returned for the recorded call ties the row of the table-type argument to it, so the
  // call has to be recorded before that row is inserted.
  int64_t call = e.recordCall("Verkauf.spAuftragEckdatenBerechnen", {{"auftrag", kAuftrag}});
  e.run("INSERT INTO Verkauf.TYPE_spAuftragEckdatenBerechnen (kCall, kAuftrag) VALUES (?1, ?2)",
        {Value::integer(call), kAuftrag});
  // Two positions' worth of rules in one example: quantity 2 at 10.00 net, 10 percent discount and
  // 19 percent tax gives 18.00 net and 21.42 gross; with 5.00 paid, 16.42 stays open. Positions
  // and payments are summed in separate one-row subqueries, since joining them directly would
  // count each payment once per position. COALESCE gives an order without positions or payments
  // zeros, and an unknown order writes no totals row.
  e.run(
      "INSERT OR REPLACE INTO Verkauf.tAuftragEckdaten (kAuftrag, fWertNetto, fWertBrutto, fZahlung, "
      "fOffenerWert, nAnzahlPositionen) "
      "SELECT ?1, n.netto, n.brutto, z.zahlung, n.brutto - z.zahlung, n.anzahl FROM "
      "(SELECT COALESCE(SUM(fAnzahl * fVkNetto * (1 - fRabatt / 100.0)), 0) AS netto, "
      "COALESCE(SUM(fAnzahl * fVkNetto * (1 - fRabatt / 100.0) * (1 + fMwSt / 100.0)), 0) AS brutto, "
      "COUNT(*) AS anzahl FROM Verkauf.tAuftragPosition WHERE kAuftrag = ?1) n, "
      "(SELECT COALESCE(SUM(fBetrag), 0) AS zahlung FROM dbo.tZahlung WHERE kBestellung = ?1) z "
      "WHERE EXISTS (SELECT 1 FROM Verkauf.tAuftrag WHERE kAuftrag = ?1)",
      {kAuftrag});
}

// --- Picklists --------------------------------------------------------------------------------

// Auslieferung.spReserviereBestellpositionen: reserves the listed positions of this transaction
// in the given warehouse.
void reservePositions(Exec& e) {
  const std::string proc = "Auslieferung.spReserviereBestellpositionen";
  std::vector<XmlNode> positions = parseXml(e, e.params.at(0));
  std::vector<XmlNode> warehouses = parseXml(e, e.params.at(1));
  int64_t options = intParam(e, 2, proc, "nOptions");
  int64_t kBenutzer = intParam(e, 3, proc, "kBenutzer");
  int64_t kSessionId = intParam(e, 4, proc, "kSessionId");
  expectOption(e, proc, "nOptions", options, 258);
  // Options and session are checked before the content of either document is interpreted, so a
  // wrong session is reported ahead of an unknown warehouse or position.
  requireSession(e, proc, kSessionId, kBenutzer);

  // Exactly one warehouse is accepted, because every reserved line below is written with the same
  // kWarenLager.
  if (warehouses.size() != 1 || warehouses[0].name != "Lager") procedureError(e, proc, "expected one <Lager>");
  const auto& lager = expectChildren(e, proc, warehouses[0], {"kWarenlager", "nPrio", "kLieferant", "kAnsprechpartner"});
  int64_t kWarenLager = intOf(e, proc, lager[0]);
  // These calls only validate: the three remaining fields must be integers, but their values are
  // not used.
  for (size_t k = 1; k < lager.size(); ++k) intOf(e, proc, lager[k]);
  if (e.scalar("SELECT 1 FROM dbo.tWarenLager WHERE kWarenLager = ?1", {Value::integer(kWarenLager)}).isNull())
    procedureError(e, proc, "no warehouse " + std::to_string(kWarenLager));
  if (positions.empty()) procedureError(e, proc, "no positions given");

  // A checked position together with the order it belongs to, held until all positions have
  // passed.
  struct Line {
    int64_t kAuftragPosition, kAuftrag;
    double quantity;
  };
  // Lines are collected first and written in a second loop, so an unknown position late in the
  // document fails before this call has inserted anything.
  std::vector<Line> lines;
  for (const XmlNode& p : positions) {
    if (p.name != "Bestellposition") procedureError(e, proc, "unexpected element <" + p.name + ">");
    const auto& fields = expectChildren(e, proc, p, {"kBestellPos", "fAnzahl"});
    int64_t key = intOf(e, proc, fields[0]);
    // The document names positions only. The order is looked up and stored with each line because
    // the later procedures select picklist rows by order.
    Value order = e.scalar("SELECT kAuftrag FROM Verkauf.tAuftragPosition WHERE kAuftragPosition = ?1",
                           {Value::integer(key)});
    if (order.isNull()) procedureError(e, proc, "no order position " + std::to_string(key));
    lines.push_back({key, order.i, realOf(e, proc, fields[1])});
  }
  // Each line becomes its own row in state 1. A position listed twice is not merged, so its
  // quantities stay in two rows.
  for (const Line& l : lines) {
    e.run("INSERT INTO Auslieferung.tPicklistePos (kSessionId, kAuftrag, kAuftragPosition, kWarenLager, "
          "fAnzahl, nStatus) VALUES (?1, ?2, ?3, ?4, ?5, 1)",
          {Value::integer(kSessionId), Value::integer(l.kAuftrag), Value::integer(l.kAuftragPosition),
           Value::integer(kWarenLager), Value::real(l.quantity)});
  }
  // The call is recorded last, so one refused by a check above leaves no entry. The argument that
  // is fixed to NULL in the statement text is recorded as NULL.
  e.recordCall(proc, {{"Bestellpositionen", e.params[0]},
                      {"Laeger", e.params[1]},
                      {"Warenlagereingaenge", Value::null()},
                      {"nOptions", e.params[2]},
                      {"kBenutzer", e.params[3]},
                      {"kSessionId", e.params[4]}});
}

// The orders a document names, each with positions of this session in the state `from`.
std::vector<int64_t> ordersWithPositions(Exec& e, const std::string& proc, const std::vector<XmlNode>& nodes,
                                         const std::string& element, const std::vector<std::string>& fields,
                                         int64_t kSessionId, int from) {
  // The result keeps document order, one entry per element, so orders[k] belongs to nodes[k];
  // deliverParcels depends on that. An order named twice appears twice, since nothing changes
  // state during these checks.
  std::vector<int64_t> orders;
  if (nodes.empty()) procedureError(e, proc, "no <" + element + "> given");
  for (const XmlNode& n : nodes) {
    if (n.name != element) procedureError(e, proc, "unexpected element <" + n.name + ">");
    const auto& children = expectChildren(e, proc, n, fields);
    // The order key must be the first name in fields, whatever else the element carries.
    int64_t kAuftrag = intOf(e, proc, children[0]);
    if (e.scalar("SELECT 1 FROM Verkauf.tAuftrag WHERE kAuftrag = ?1", {Value::integer(kAuftrag)}).isNull())
      procedureError(e, proc, "no order " + std::to_string(kAuftrag));
    // This check enforces the sequence of the procedures: picking asks for state 1 and delivering
    // for state 2, so an order that is merely reserved cannot be delivered, and rows of another
    // session do not count.
    if (e.scalar("SELECT 1 FROM Auslieferung.tPicklistePos WHERE kSessionId = ?1 AND kAuftrag = ?2 AND nStatus = ?3",
                 {Value::integer(kSessionId), Value::integer(kAuftrag), Value::integer(from)})
            .isNull())
      procedureError(e, proc, "order " + std::to_string(kAuftrag) + " has nothing to do in this session");
    orders.push_back(kAuftrag);
  }
  return orders;
}

// Auslieferung.spPicklistenUebernehmen: the reserved positions of the named orders are picked.
void commitPicklists(Exec& e) {
  const std::string proc = "Auslieferung.spPicklistenUebernehmen";
  std::vector<XmlNode> nodes = parseXml(e, e.params.at(0));
  int64_t kBenutzer = intParam(e, 1, proc, "kBenutzer");
  int64_t kSessionId = intParam(e, 2, proc, "kSessionId");
  requireSession(e, proc, kSessionId, kBenutzer);
  // Every named order is checked before the first update, so one bad order in the list leaves the
  // others unpicked.
  std::vector<int64_t> orders = ordersWithPositions(e, proc, nodes, "Bestellung", {"kBestellung"}, kSessionId, 1);
  for (int64_t kAuftrag : orders) {
    // The filter on state 1 keeps rows of the same order that were already picked or delivered
    // from being moved back to 2.
    e.run("UPDATE Auslieferung.tPicklistePos SET nStatus = 2 WHERE kSessionId = ?1 AND kAuftrag = ?2 AND nStatus = 1",
          {Value::integer(kSessionId), Value::integer(kAuftrag)});
  }
  e.recordCall(proc, {{"Bestellungen", e.params[0]},
                      {"kBenutzer", e.params[1]},
                      {"nTeillieferung", Value::integer(0)},
                      {"kSessionId", e.params[2]}});
}

void deliverParcels(Exec& e, const std::vector<XmlNode>& nodes, const std::vector<int64_t>& orders,
                    int64_t kBenutzer, int64_t kSessionId);

// Auslieferung.spPicklistenAusliefern: the picked positions of each parcel's order are delivered,
// a delivery note is written, and an order whose positions are all delivered is complete.
void deliverPicklists(Exec& e) {
  const std::string proc = "Auslieferung.spPicklistenAusliefern";
  std::vector<XmlNode> nodes = parseXml(e, e.params.at(0));
  int64_t options = intParam(e, 1, proc, "nOptions");
  int64_t kBenutzer = intParam(e, 2, proc, "kBenutzer");
  int64_t kSessionId = intParam(e, 3, proc, "kSessionId");
  expectOption(e, proc, "nOptions", options, 2);
  requireSession(e, proc, kSessionId, kBenutzer);
  // Only the order key is read as a number at this point. The shipping method and weight are
  // checked for presence here and parsed later in deliverParcels.
  std::vector<int64_t> orders =
      ordersWithPositions(e, proc, nodes, "Paket", {"kBestellung", "kVersandart", "fGewicht"}, kSessionId, 2);
  // The parsed nodes and orders are copied into the step because the locals are gone if it runs
  // later. With procedureRowsets set, two parcels first give a row with nPakete 2, and the
  // delivery happens only once the client moves on; closing the cursor before that leaves the
  // positions picked.
  e.procedure(ownRowset("nPakete", Value::integer(static_cast<int64_t>(orders.size()))),
              [nodes, orders, kBenutzer, kSessionId](Exec& e) { deliverParcels(e, nodes, orders, kBenutzer, kSessionId); });
}

// The work of Auslieferung.spPicklistenAusliefern once its arguments are checked.
void deliverParcels(Exec& e, const std::vector<XmlNode>& nodes, const std::vector<int64_t>& orders,
                    int64_t kBenutzer, int64_t kSessionId) {
  const std::string proc = "Auslieferung.spPicklistenAusliefern";
  std::string result = "<Lieferscheine>";
  // Walks orders and nodes by the same index. The children can be indexed directly because
  // expectChildren has already required exactly three in this order.
  for (size_t k = 0; k < orders.size(); ++k) {
    Value kAuftrag = Value::integer(orders[k]);
    int64_t kVersandArt = intOf(e, proc, nodes[k].children[1]);
    double weight = realOf(e, proc, nodes[k].children[2]);
    // Moves every picked row of the order at once. A second parcel for the same order finds none
    // left in state 2, but still gets its own delivery note.
    e.run("UPDATE Auslieferung.tPicklistePos SET nStatus = 3 WHERE kSessionId = ?1 AND kAuftrag = ?2 AND nStatus = 2",
          {Value::integer(kSessionId), kAuftrag});
    // kNow is an SQL expression and not a value, so it is joined into the text; as a bound
    // parameter it would be stored literally.
    e.run("INSERT INTO Auslieferung.tLieferschein (kAuftrag, kSessionId, kBenutzer, kVersandArt, fGewicht, dErstellt) "
          "VALUES (?1, ?2, ?3, ?4, ?5, " +
              std::string(kNow) + ")",
          {kAuftrag, Value::integer(kSessionId), Value::integer(kBenutzer), Value::integer(kVersandArt),
           Value::real(weight)});
    // last_insert_rowid belongs to the connection's latest insert, so it must be read before
    // recordCall or the next parcel inserts another row.
    Value note = e.scalar("SELECT last_insert_rowid()", {});
    result += "<kLieferschein>" + std::to_string(note.i) + "</kLieferschein>";
    // The order is complete when no position lacks a row in state 3. With positions 11 and 12 and
    // only 11 delivered, the flag stays unset until 12 follows. Rows of any session count, so
    // deliveries spread over several sessions add up; quantities are not compared.
    e.run("UPDATE Verkauf.tAuftrag SET nKomplettAusgeliefert = 1 WHERE kAuftrag = ?1 AND NOT EXISTS "
          "(SELECT 1 FROM Verkauf.tAuftragPosition p WHERE p.kAuftrag = ?1 AND NOT EXISTS "
          "(SELECT 1 FROM Auslieferung.tPicklistePos l WHERE l.kAuftragPosition = p.kAuftragPosition "
          "AND l.nStatus = 3))",
          {kAuftrag});
  }
  result += "</Lieferscheine>";
  // Recorded once per call, after all parcels, so a parcel that fails to parse leaves no entry.
  e.recordCall(proc, {{"xHinweise", Value::null()},
                      {"Pakete", e.params[0]},
                      {"nOptions", e.params[1]},
                      {"kBenutzer", e.params[2]},
                      {"kSessionId", e.params[3]}});
  e.addCount(0);  // the procedure's own work
  // The rowset has to come after the count, in the order of the batch: the client passes the
  // procedure's result before it reaches the SELECT.
  ResultSet out;
  out.columns = {"xResult"};
  out.types = {SQL_WVARCHAR};
  out.rows = {{Value::text(result)}};
  e.addResult(out);
}

// Auslieferung.spPicklistenVerwerfen: what the session reserved or picked and did not deliver is
// given up.
void discardPicklists(Exec& e) {
  const std::string proc = "Auslieferung.spPicklistenVerwerfen";
  // Called for its type check alone. The session is not looked up, so discarding works after the
  // session row was deleted, and a session with nothing to discard is no error.
  intParam(e, 0, proc, "kBenutzer");
  int64_t kSessionId = intParam(e, 1, proc, "kSessionId");
  // Delivered rows, in state 3, must survive, because the completeness check in deliverParcels
  // counts them.
  e.run("DELETE FROM Auslieferung.tPicklistePos WHERE kSessionId = ?1 AND nStatus < 3", {Value::integer(kSessionId)});
  e.recordCall(proc, {{"kBenutzer", e.params[0]}, {"kSessionId", e.params[1]}});
}

// Pairs each T-SQL text with its answer. Statements that map onto plain SQLite are translations;
// those that check arguments, move states or record a call have a handler.
struct Registration {
  Registration() {
    registerTranslation(kFindMapping,
                        "SELECT m.kAuftrag, a.cAuftragsNr FROM Pos.tAuftragMapping m LEFT JOIN Verkauf.tAuftrag a "
                        "ON a.kAuftrag = m.kAuftrag WHERE m.kPosAuftrag = ?1 AND m.kShopSubShop = ?2 AND "
                        "m.kAuftrag IS NOT NULL ORDER BY m.kAuftrag DESC LIMIT 1");
    registerStatement(kSaveMapping, saveMapping);
    // The two statements give a count and then the new key, matching the INSERT and SELECT of the
    // batch. The date in ?2 passes through standin_datetime, which must exist on the connection or
    // the text does not compile.
    registerTranslation(kInsertOrder,
                        "INSERT INTO Verkauf.tAuftrag (cAuftragsNr, dErstellt, nKomplettAusgeliefert, kBenutzer, "
                        "kKunde, kBenutzerErstellt, nType, fFaktor, kFirmaHistory, kSprache, cVersandlandWaehrung, "
                        "fVersandlandWaehrungFaktor, fFinanzierungskosten, cWaehrung, kPlattform, kShop, cKundenNr, "
                        "cVersandlandISO, kVersandArt, kZahlungsart, kKundengruppe, cExterneAuftragsnummer) "
                        "VALUES (?1, standin_datetime(?2), 0, ?3, ?4, ?5, 1, 1.0, ?6, ?7, ?8, 1.0, 0.0, ?9, ?10, ?11, ?12, ?13, "
                        "?14, ?15, ?16, ?17);"
                        "SELECT last_insert_rowid() AS kAuftrag");
    registerTranslation(kInsertAddress,
                        "INSERT INTO Verkauf.tAuftragAdresse (kAuftrag, kKunde, cFirma, cAnrede, cTitel, cVorname, "
                        "cName, cStrasse, cPLZ, cOrt, cLand, cTel, cZusatz, cAdressZusatz, cMobil, cMail, cFax, "
                        "cBundesland, cISO, nTyp, nZolldokumenteErforderlich) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                        "?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, 0)");
    registerTranslation(kFindArticle, "SELECT kArtikel FROM dbo.tArtikel WHERE cArtNr = ?1 LIMIT 1");
    // The markers are numbered by their place in the T-SQL text, not by column. Adding or removing
    // one there means renumbering all that follow here.
    registerTranslation(kInsertPosition,
                        "INSERT INTO Verkauf.tAuftragPosition (kArtikel, kAuftrag, cArtNr, nReserviert, cName, "
                        "cHinweis, fAnzahl, fVkNetto, fMwSt, cNameStandard, kSteuerklasse, nType, cEinheit, "
                        "fFaktor, kSteuerschluessel, fRabatt) VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                        "?11, ?12, 1.0, 3, ?13);"
                        "SELECT last_insert_rowid() AS kAuftragPosition");
    registerTranslation(kInsertPositionMapping,
                        "INSERT INTO Pos.tAuftragPositionMapping (kAuftragPosition, kPosAuftragPosition, "
                        "kShopSubShop) VALUES (?1, ?2, ?3)");
    registerStatement(kOrderTotals, orderTotals);
    registerTranslation(kLocalWarehouse,
                        "SELECT kWarenLager FROM dbo.tWarenLager WHERE nFulfillment = 0 AND IFNULL(nAktiv, 1) = 1 "
                        "ORDER BY nAuslieferungsPrio, kWarenLager LIMIT 1");
    // The expiry uses the same local time format as kNow, moved ahead by ten days, in place of
    // DATEADD on GETDATE.
    registerTranslation(kOpenSession, std::string("INSERT INTO dbo.tSessionId (cRechnername, kBenutzer, dLastAction) "
                                                  "VALUES (?1, ?2, strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime', "
                                                  "'+10 days'));"
                                                  "SELECT last_insert_rowid() AS kSessionId"));
    registerStatement(kReserve, reservePositions);
    registerStatement(kCommitPicklists, commitPicklists);
    registerStatement(kDeliverPicklists, deliverPicklists);
    registerStatement(kDiscardPicklists, discardPicklists);
    registerTranslation(kCloseSession, "DELETE FROM dbo.tSessionId WHERE kSessionId = ?1");
  }
};

// Constructing this object during static initialization performs the registration, so nothing has
// to call it. The statement texts are constant-initialized pointers to literals and are ready by
// then.
const Registration registration;

}  // namespace
}  // namespace erp
