-- Stand-in ERP schema. Applied on a connection that has the schema files attached as dbo, Verkauf,
-- Kunde, Auslieferung and Pos; unqualified tables live in the main file.
--
-- Conventions:
-- * Keys that SQL Server generates are INTEGER PRIMARY KEY; keys taken from dbo.tpk are plain keys.
--   Where rows are deleted again in normal work the key is AUTOINCREMENT: SQLite would hand out the
--   key of a deleted last row again, SQL Server's IDENTITY never does.
-- * A column named bRowversion or bLastChanged is a row version: the driver and the test fixture give
--   it the next value of main.standin_rowversion on every insert and update (triggers made per
--   connection). Do not write it yourself.
-- * Text columns compare without regard to case (COLLATE Latin1_General_CI_AS), like the ERP's collation.
-- * Table names are unique across schemas (the row-version triggers name tables unqualified).
-- * Additions by other areas: add the column or table here with a short comment.

-- Main file: the stand-in's own tables.
CREATE TABLE standin_login (uid TEXT NOT NULL, pwd TEXT NOT NULL);
CREATE TABLE standin_rowversion (n INTEGER NOT NULL);
INSERT INTO standin_rowversion (n) VALUES (1000);
-- The first row version of each emulated transaction of another client that is still open
-- (store.h, reserveRowversion): MIN_ACTIVE_ROWVERSION() is the lowest of them.
CREATE TABLE standin_active_rowversion (n INTEGER PRIMARY KEY, untilMs INTEGER);
-- Calls of emulated procedures with their arguments as a JSON object (Exec::recordCall).
CREATE TABLE standin_call (kCall INTEGER PRIMARY KEY, cProcedure TEXT NOT NULL COLLATE Latin1_General_CI_AS, cArgs TEXT NOT NULL);
-- While it holds a row, the commit of a transaction that ran Verkauf.spAuftragEckdatenBerechnen is
-- refused and rolled back, as SQL Server refuses the commit of a deadlock victim (order creation).
CREATE TABLE standin_commit_veto (n INTEGER);

-- dbo: master data
CREATE TABLE dbo.tArtikel (
  kArtikel INTEGER PRIMARY KEY,
  cArtNr TEXT COLLATE Latin1_General_CI_AS,
  cBarcode TEXT COLLATE Latin1_General_CI_AS,
  fVKNetto REAL NOT NULL DEFAULT 0,
  fEKNetto REAL NOT NULL DEFAULT 0,
  kSteuerklasse INTEGER NOT NULL DEFAULT 1,
  dErstelldatum DATETIME,
  cAktiv TEXT NOT NULL DEFAULT 'Y' COLLATE Latin1_General_CI_AS,
  nIstVater INTEGER NOT NULL DEFAULT 0,
  kVaterArtikel INTEGER NOT NULL DEFAULT 0,
  kStueckliste INTEGER NOT NULL DEFAULT 0,
  nSort INTEGER NOT NULL DEFAULT 0,
  bRowversion INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX dbo.ixArtikelArtNr ON tArtikel (cArtNr);

CREATE TABLE dbo.tArtikelBeschreibung (
  kArtikel INTEGER NOT NULL,
  kSprache INTEGER NOT NULL,
  kPlattform INTEGER NOT NULL DEFAULT 1,
  cName TEXT COLLATE Latin1_General_CI_AS,
  cBeschreibung TEXT COLLATE Latin1_General_CI_AS,
  cKurzBeschreibung TEXT COLLATE Latin1_General_CI_AS,
  PRIMARY KEY (kArtikel, kSprache, kPlattform)
);

CREATE TABLE dbo.tBild (
  kBild INTEGER PRIMARY KEY,
  cHash TEXT COLLATE Latin1_General_CI_AS,
  bBild BLOB,
  bVorschauBild BLOB,
  nBreite INTEGER,
  nHoehe INTEGER,
  nVorschauBreite INTEGER,
  nVorschauHoehe INTEGER,
  cQuelle TEXT COLLATE Latin1_General_CI_AS
);
CREATE INDEX dbo.ixBildHash ON tBild (cHash);

CREATE TABLE dbo.tArtikelbildPlattform (
  kArtikelbildPlattform INTEGER PRIMARY KEY,
  kArtikel INTEGER NOT NULL,
  kBild INTEGER NOT NULL,
  kPlattform INTEGER NOT NULL DEFAULT 1,
  kShop INTEGER NOT NULL DEFAULT 0,
  nNr INTEGER NOT NULL DEFAULT 1,
  bRowversion INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX dbo.ixArtikelbildArtikel ON tArtikelbildPlattform (kArtikel);

CREATE TABLE dbo.tKategorie (
  kKategorie INTEGER PRIMARY KEY,
  kOberKategorie INTEGER NOT NULL DEFAULT 0,
  nSort INTEGER NOT NULL DEFAULT 0,
  cAktiv TEXT NOT NULL DEFAULT 'Y' COLLATE Latin1_General_CI_AS,
  bRowversion INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX dbo.ixKategorieOber ON tKategorie (kOberKategorie);

CREATE TABLE dbo.tKategorieSprache (
  kKategorie INTEGER NOT NULL,
  kSprache INTEGER NOT NULL,
  kPlattform INTEGER NOT NULL DEFAULT 1,
  cName TEXT COLLATE Latin1_General_CI_AS,
  cBeschreibung TEXT COLLATE Latin1_General_CI_AS,
  PRIMARY KEY (kKategorie, kSprache, kPlattform)
);

CREATE TABLE dbo.tKategorieArtikel (
  kKategorieArtikel INTEGER PRIMARY KEY,
  kArtikel INTEGER NOT NULL,
  kKategorie INTEGER NOT NULL
);
CREATE INDEX dbo.ixKategorieArtikelArtikel ON tKategorieArtikel (kArtikel);
CREATE INDEX dbo.ixKategorieArtikelKategorie ON tKategorieArtikel (kKategorie);

CREATE TABLE dbo.tKategorieShop (
  kKategorie INTEGER NOT NULL,
  kShop INTEGER NOT NULL,
  PRIMARY KEY (kKategorie, kShop)
);

CREATE TABLE dbo.tKategoriebildPlattform (
  kKategoriebildPlattform INTEGER PRIMARY KEY,
  kKategorie INTEGER NOT NULL,
  kBild INTEGER NOT NULL,
  kPlattform INTEGER NOT NULL DEFAULT 1,
  kShop INTEGER NOT NULL DEFAULT 0,
  nNr INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE dbo.tStueckliste (
  kStueckliste INTEGER NOT NULL,
  kVaterArtikel INTEGER NOT NULL,
  kArtikel INTEGER NOT NULL,
  fAnzahl REAL NOT NULL DEFAULT 1,
  nSort INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (kStueckliste, kArtikel)
);

CREATE TABLE dbo.tSteuerklasse (
  kSteuerklasse INTEGER PRIMARY KEY,
  cName TEXT COLLATE Latin1_General_CI_AS
);

CREATE TABLE dbo.tSteuerzone (
  kSteuerzone INTEGER PRIMARY KEY,
  cName TEXT COLLATE Latin1_General_CI_AS,
  kFirma INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE dbo.tSteuersatz (
  kSteuersatz INTEGER PRIMARY KEY,
  kSteuerzone INTEGER NOT NULL,
  kSteuerklasse INTEGER NOT NULL,
  fSteuersatz REAL NOT NULL,
  nPrio INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE dbo.tKundenGruppe (
  kKundenGruppe INTEGER PRIMARY KEY,
  cName TEXT COLLATE Latin1_General_CI_AS,
  nStandard INTEGER NOT NULL DEFAULT 0,
  fRabatt REAL,
  bRowversion INTEGER NOT NULL DEFAULT 0
);

-- Customers with the columns of the table type dbo.TYPE_spkundeInsert that Kunde.spKundeInsert takes.
CREATE TABLE dbo.tKunde (
  kKunde INTEGER PRIMARY KEY,
  kInetKunde INTEGER NOT NULL DEFAULT 0,
  kKundenKategorie INTEGER NOT NULL DEFAULT 0,
  cKundenNr TEXT COLLATE Latin1_General_CI_AS,
  cFirma TEXT COLLATE Latin1_General_CI_AS,
  cAnrede TEXT COLLATE Latin1_General_CI_AS,
  cTitel TEXT COLLATE Latin1_General_CI_AS,
  cVorname TEXT COLLATE Latin1_General_CI_AS,
  cName TEXT COLLATE Latin1_General_CI_AS,
  cStrasse TEXT COLLATE Latin1_General_CI_AS,
  cPLZ TEXT COLLATE Latin1_General_CI_AS,
  cOrt TEXT COLLATE Latin1_General_CI_AS,
  cLand TEXT COLLATE Latin1_General_CI_AS,
  cTel TEXT COLLATE Latin1_General_CI_AS,
  cFax TEXT COLLATE Latin1_General_CI_AS,
  cEMail TEXT COLLATE Latin1_General_CI_AS,
  dErstellt DATETIME,
  cMobil TEXT COLLATE Latin1_General_CI_AS,
  fRabatt REAL NOT NULL DEFAULT 0,
  cUSTID TEXT COLLATE Latin1_General_CI_AS,
  cNewsletter TEXT NOT NULL DEFAULT 'N' COLLATE Latin1_General_CI_AS,
  cZusatz TEXT COLLATE Latin1_General_CI_AS,
  cEbayName TEXT COLLATE Latin1_General_CI_AS,
  kBuyer INTEGER NOT NULL DEFAULT 0,
  cAdressZusatz TEXT COLLATE Latin1_General_CI_AS,
  cGeburtstag TEXT COLLATE Latin1_General_CI_AS,
  cWWW TEXT COLLATE Latin1_General_CI_AS,
  cSperre TEXT NOT NULL DEFAULT 'N' COLLATE Latin1_General_CI_AS,
  cPostID TEXT COLLATE Latin1_General_CI_AS,
  kKundenGruppe INTEGER DEFAULT 0,  -- may be NULL: order intake then uses its default group
  nZahlungsziel INTEGER NOT NULL DEFAULT 0,
  kSprache INTEGER NOT NULL DEFAULT 1,
  cISO TEXT COLLATE Latin1_General_CI_AS,
  cBundesland TEXT COLLATE Latin1_General_CI_AS,
  cHerkunft TEXT COLLATE Latin1_General_CI_AS,
  cKassenKunde TEXT NOT NULL DEFAULT 'N' COLLATE Latin1_General_CI_AS,
  cHRNr TEXT COLLATE Latin1_General_CI_AS,
  kZahlungsart INTEGER NOT NULL DEFAULT 0,
  nDebitorennr INTEGER NOT NULL DEFAULT 0,
  cSteuerNr TEXT COLLATE Latin1_General_CI_AS,
  nKreditlimit INTEGER NOT NULL DEFAULT 0,
  kKundenDrucktext INTEGER NOT NULL DEFAULT 0,
  nMahnstopp INTEGER NOT NULL DEFAULT 0,
  nMahnrhythmus INTEGER NOT NULL DEFAULT 0,
  kFirma INTEGER NOT NULL DEFAULT 0,
  fProvision REAL,
  nVertreter INTEGER NOT NULL DEFAULT 0,
  fSkonto REAL NOT NULL DEFAULT 0,
  nSkontoInTagen INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX dbo.ixKundeNr ON tKunde (cKundenNr);

CREATE TABLE dbo.tFirmaHistory (
  kFirmaHistory INTEGER PRIMARY KEY,
  kFirma INTEGER NOT NULL DEFAULT 1,
  cName TEXT COLLATE Latin1_General_CI_AS,
  dErstellt DATETIME
);

CREATE TABLE dbo.tVersandArt (
  kVersandArt INTEGER PRIMARY KEY,
  cName TEXT COLLATE Latin1_General_CI_AS
);

CREATE TABLE dbo.tPlattform (
  kPlattform INTEGER PRIMARY KEY,
  nPlattform INTEGER NOT NULL,
  cName TEXT COLLATE Latin1_General_CI_AS
);

CREATE TABLE dbo.tShopSubshop (
  kShopSubshop INTEGER PRIMARY KEY,
  kShop INTEGER,
  cName TEXT COLLATE Latin1_General_CI_AS,
  nGesperrt INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE dbo.tWarenLager (
  kWarenLager INTEGER PRIMARY KEY,
  cName TEXT COLLATE Latin1_General_CI_AS,
  nFulfillment INTEGER NOT NULL DEFAULT 0,
  nAktiv INTEGER,
  nAuslieferungsPrio INTEGER NOT NULL DEFAULT 0
);

-- Running-number counters: nNummer is the last number handed out.
CREATE TABLE dbo.tLaufendeNummern (
  kLaufendeNummer INTEGER PRIMARY KEY,
  cName TEXT COLLATE Latin1_General_CI_AS,
  nNummer INTEGER NOT NULL DEFAULT 0,
  cPrefix TEXT COLLATE Latin1_General_CI_AS,
  cSuffix TEXT COLLATE Latin1_General_CI_AS
);

-- Key counters: nummer is the next free key of the table cName.
CREATE TABLE dbo.tpk (
  cName TEXT PRIMARY KEY COLLATE Latin1_General_CI_AS,
  nummer INTEGER NOT NULL,
  dChanged DATETIME
);

CREATE TABLE dbo.tZahlungsart (
  kZahlungsart INTEGER PRIMARY KEY,
  cName TEXT COLLATE Latin1_General_CI_AS,
  cPrtString TEXT COLLATE Latin1_General_CI_AS,
  nLastschrift INTEGER NOT NULL DEFAULT 0,
  cPrtStringVor TEXT COLLATE Latin1_General_CI_AS,
  cPaymentOption TEXT COLLATE Latin1_General_CI_AS,
  cKonto TEXT COLLATE Latin1_General_CI_AS,
  nAusliefernVorZahlung INTEGER NOT NULL DEFAULT 0,
  nPrioritaet INTEGER NOT NULL DEFAULT 0,
  nMahnwesenAktiv INTEGER NOT NULL DEFAULT 0,
  fSkontoWert REAL NOT NULL DEFAULT 0,
  nSkontoZeitraum INTEGER NOT NULL DEFAULT 0,
  nMatchingOptionen INTEGER NOT NULL DEFAULT 0,
  nIstStandard INTEGER NOT NULL DEFAULT 0,
  nAktiv INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX dbo.ixZahlungsartName ON tZahlungsart (cName);

CREATE TABLE dbo.tZahlung (
  kZahlung INTEGER PRIMARY KEY,
  cName TEXT COLLATE Latin1_General_CI_AS,
  dDatum DATETIME,
  fBetrag REAL NOT NULL DEFAULT 0,
  kBestellung INTEGER NOT NULL,
  kBenutzer INTEGER NOT NULL DEFAULT 0,
  nAnzahlung INTEGER NOT NULL DEFAULT 0,
  cHinweis TEXT COLLATE Latin1_General_CI_AS,
  kZahlungsart INTEGER NOT NULL DEFAULT 0,
  nKeinExport INTEGER NOT NULL DEFAULT 0,
  cExternalTransactionId TEXT COLLATE Latin1_General_CI_AS,
  nZuweisungstyp INTEGER NOT NULL DEFAULT 0,
  nZahlungstyp INTEGER NOT NULL DEFAULT 0,
  cZuweisungsinfo TEXT COLLATE Latin1_General_CI_AS,
  nZuweisungswertung INTEGER NOT NULL DEFAULT 0
);
-- The totals procedure sums an order's payments.
CREATE INDEX dbo.ixZahlungBestellung ON tZahlung (kBestellung);

-- Picklist sessions of the delivery procedures. Every delivered order deletes its session row
-- again; a reused key would give the new session the picklist rows of all earlier ones.
CREATE TABLE dbo.tSessionId (
  kSessionId INTEGER PRIMARY KEY AUTOINCREMENT,
  cRechnername TEXT COLLATE Latin1_General_CI_AS,
  kBenutzer INTEGER NOT NULL DEFAULT 0,
  dLastAction DATETIME
);

-- Verkauf: orders
CREATE TABLE Verkauf.tAuftrag (
  kAuftrag INTEGER PRIMARY KEY,
  cAuftragsNr TEXT COLLATE Latin1_General_CI_AS,
  dErstellt DATETIME,
  nKomplettAusgeliefert INTEGER NOT NULL DEFAULT 0,
  kBenutzer INTEGER NOT NULL DEFAULT 0,
  kKunde INTEGER NOT NULL DEFAULT 0,
  kBenutzerErstellt INTEGER NOT NULL DEFAULT 0,
  nType INTEGER NOT NULL DEFAULT 1,
  fFaktor REAL NOT NULL DEFAULT 1,
  kFirmaHistory INTEGER NOT NULL DEFAULT 0,
  kSprache INTEGER NOT NULL DEFAULT 1,
  cVersandlandWaehrung TEXT COLLATE Latin1_General_CI_AS,
  fVersandlandWaehrungFaktor REAL NOT NULL DEFAULT 1,
  fFinanzierungskosten REAL NOT NULL DEFAULT 0,
  cWaehrung TEXT COLLATE Latin1_General_CI_AS,
  kPlattform INTEGER NOT NULL DEFAULT 1,
  kShop INTEGER NOT NULL DEFAULT 0,
  cKundenNr TEXT COLLATE Latin1_General_CI_AS,
  cVersandlandISO TEXT COLLATE Latin1_General_CI_AS,
  kVersandArt INTEGER NOT NULL DEFAULT 0,
  kZahlungsart INTEGER NOT NULL DEFAULT 0,
  kKundengruppe INTEGER NOT NULL DEFAULT 0,
  cExterneAuftragsnummer TEXT COLLATE Latin1_General_CI_AS
);

CREATE TABLE Verkauf.tAuftragAdresse (
  kAuftragAdresse INTEGER PRIMARY KEY,
  kAuftrag INTEGER NOT NULL,
  kKunde INTEGER NOT NULL DEFAULT 0,
  cFirma TEXT COLLATE Latin1_General_CI_AS,
  cAnrede TEXT COLLATE Latin1_General_CI_AS,
  cTitel TEXT COLLATE Latin1_General_CI_AS,
  cVorname TEXT COLLATE Latin1_General_CI_AS,
  cName TEXT COLLATE Latin1_General_CI_AS,
  cStrasse TEXT COLLATE Latin1_General_CI_AS,
  cPLZ TEXT COLLATE Latin1_General_CI_AS,
  cOrt TEXT COLLATE Latin1_General_CI_AS,
  cLand TEXT COLLATE Latin1_General_CI_AS,
  cTel TEXT COLLATE Latin1_General_CI_AS,
  cZusatz TEXT COLLATE Latin1_General_CI_AS,
  cAdressZusatz TEXT COLLATE Latin1_General_CI_AS,
  cMobil TEXT COLLATE Latin1_General_CI_AS,
  cMail TEXT COLLATE Latin1_General_CI_AS,
  cFax TEXT COLLATE Latin1_General_CI_AS,
  cBundesland TEXT COLLATE Latin1_General_CI_AS,
  cISO TEXT COLLATE Latin1_General_CI_AS,
  nTyp INTEGER NOT NULL DEFAULT 0,
  nZolldokumenteErforderlich INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE Verkauf.tAuftragPosition (
  kAuftragPosition INTEGER PRIMARY KEY,
  kArtikel INTEGER,
  kAuftrag INTEGER NOT NULL,
  cArtNr TEXT COLLATE Latin1_General_CI_AS,
  nReserviert INTEGER NOT NULL DEFAULT 0,
  cName TEXT COLLATE Latin1_General_CI_AS,
  cHinweis TEXT COLLATE Latin1_General_CI_AS,
  fAnzahl REAL NOT NULL DEFAULT 0,
  fVkNetto REAL NOT NULL DEFAULT 0,
  fMwSt REAL NOT NULL DEFAULT 0,
  cNameStandard TEXT COLLATE Latin1_General_CI_AS,
  kSteuerklasse INTEGER NOT NULL DEFAULT 0,
  nType INTEGER NOT NULL DEFAULT 0,
  cEinheit TEXT COLLATE Latin1_General_CI_AS,
  fFaktor REAL NOT NULL DEFAULT 1,
  kSteuerschluessel INTEGER NOT NULL DEFAULT 0,
  fRabatt REAL NOT NULL DEFAULT 0
);
CREATE INDEX Verkauf.ixAuftragPositionAuftrag ON tAuftragPosition (kAuftrag);

-- Totals that Verkauf.spAuftragEckdatenBerechnen computes for an order.
CREATE TABLE Verkauf.tAuftragEckdaten (
  kAuftrag INTEGER PRIMARY KEY,
  fWertNetto REAL NOT NULL DEFAULT 0,
  fWertBrutto REAL NOT NULL DEFAULT 0,
  fZahlung REAL NOT NULL DEFAULT 0,
  fOffenerWert REAL NOT NULL DEFAULT 0,
  nAnzahlPositionen INTEGER NOT NULL DEFAULT 0
);

-- Table types. A handler that emulates a procedure copies the rows of the table-type variable here,
-- with kCall of its standin_call row, so that tests see what the procedure was given.
CREATE TABLE dbo.TYPE_spkundeInsert (
  kCall INTEGER NOT NULL,
  kInetKunde INTEGER DEFAULT 0,
  kKundenKategorie INTEGER DEFAULT 0,
  cKundenNr TEXT COLLATE Latin1_General_CI_AS,
  cFirma TEXT COLLATE Latin1_General_CI_AS,
  cAnrede TEXT COLLATE Latin1_General_CI_AS,
  cTitel TEXT COLLATE Latin1_General_CI_AS,
  cVorname TEXT COLLATE Latin1_General_CI_AS,
  cName TEXT COLLATE Latin1_General_CI_AS,
  cStrasse TEXT COLLATE Latin1_General_CI_AS,
  cPLZ TEXT COLLATE Latin1_General_CI_AS,
  cOrt TEXT COLLATE Latin1_General_CI_AS,
  cLand TEXT COLLATE Latin1_General_CI_AS,
  cTel TEXT COLLATE Latin1_General_CI_AS,
  cFax TEXT COLLATE Latin1_General_CI_AS,
  cEMail TEXT COLLATE Latin1_General_CI_AS,
  dErstellt DATETIME,
  cMobil TEXT COLLATE Latin1_General_CI_AS,
  fRabatt REAL DEFAULT 0,
  cUSTID TEXT COLLATE Latin1_General_CI_AS,
  cNewsletter TEXT DEFAULT 'N' COLLATE Latin1_General_CI_AS,
  cZusatz TEXT COLLATE Latin1_General_CI_AS,
  cEbayName TEXT COLLATE Latin1_General_CI_AS,
  kBuyer INTEGER DEFAULT 0,
  cAdressZusatz TEXT COLLATE Latin1_General_CI_AS,
  cGeburtstag TEXT COLLATE Latin1_General_CI_AS,
  cWWW TEXT COLLATE Latin1_General_CI_AS,
  cSperre TEXT DEFAULT 'N' COLLATE Latin1_General_CI_AS,
  cPostID TEXT COLLATE Latin1_General_CI_AS,
  kKundenGruppe INTEGER DEFAULT 0,
  nZahlungsziel INTEGER DEFAULT 0,
  kSprache INTEGER DEFAULT 1,
  cISO TEXT COLLATE Latin1_General_CI_AS,
  cBundesland TEXT COLLATE Latin1_General_CI_AS,
  cHerkunft TEXT COLLATE Latin1_General_CI_AS,
  cKassenKunde TEXT DEFAULT 'N' COLLATE Latin1_General_CI_AS,
  cHRNr TEXT COLLATE Latin1_General_CI_AS,
  kZahlungsart INTEGER DEFAULT 0,
  nDebitorennr INTEGER DEFAULT 0,
  cSteuerNr TEXT COLLATE Latin1_General_CI_AS,
  nKreditlimit INTEGER DEFAULT 0,
  kKundenDrucktext INTEGER DEFAULT 0,
  nMahnstopp INTEGER DEFAULT 0,
  nMahnrhythmus INTEGER DEFAULT 0,
  kFirma INTEGER DEFAULT 0,
  fProvision REAL,
  nVertreter INTEGER DEFAULT 0,
  fSkonto REAL DEFAULT 0,
  nSkontoInTagen INTEGER DEFAULT 0
);

CREATE TABLE Verkauf.TYPE_spAuftragEckdatenBerechnen (
  kCall INTEGER NOT NULL,
  kAuftrag INTEGER
);

-- Pos: the POS app's mappings and row sources
CREATE TABLE Pos.tAuftragMapping (
  kAuftragMapping INTEGER PRIMARY KEY,
  kPosAuftrag INTEGER NOT NULL,
  kShopSubShop INTEGER NOT NULL,
  kAuftrag INTEGER
);
CREATE INDEX Pos.ixAuftragMappingPos ON tAuftragMapping (kPosAuftrag, kShopSubShop);

CREATE TABLE Pos.tAuftragPositionMapping (
  kAuftragPositionMapping INTEGER PRIMARY KEY,
  kAuftragPosition INTEGER NOT NULL,
  kPosAuftragPosition INTEGER NOT NULL,
  kShopSubShop INTEGER NOT NULL
);

-- The ERP's views of deleted entities and product variants, kept as tables that fixtures fill.
CREATE TABLE Pos.vDeletedEntity (
  kDeletedEntity INTEGER PRIMARY KEY,
  kEntityId INTEGER NOT NULL,
  nEntityType INTEGER NOT NULL,
  bLastChanged INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE Pos.vProductVariant (
  kProduct INTEGER NOT NULL,
  cVariantName TEXT COLLATE Latin1_General_CI_AS
);

-- Auslieferung: the picklist state of each position (nStatus 1 reserved, 2 picked, 3 delivered) and
-- the delivery notes, kept by the emulated picklist procedures (order creation).
CREATE TABLE Auslieferung.tPicklistePos (
  kPicklistePos INTEGER PRIMARY KEY,
  kSessionId INTEGER NOT NULL,
  kAuftrag INTEGER NOT NULL,
  kAuftragPosition INTEGER NOT NULL,
  kWarenLager INTEGER NOT NULL,
  fAnzahl REAL NOT NULL,
  nStatus INTEGER NOT NULL
);
-- The picklist procedures look positions up by session and order, and by order position.
CREATE INDEX Auslieferung.ixPicklistePosSession ON tPicklistePos (kSessionId, kAuftrag, nStatus);
CREATE INDEX Auslieferung.ixPicklistePosPosition ON tPicklistePos (kAuftragPosition, nStatus);

CREATE TABLE Auslieferung.tLieferschein (
  kLieferschein INTEGER PRIMARY KEY,
  kAuftrag INTEGER NOT NULL,
  kSessionId INTEGER NOT NULL,
  kBenutzer INTEGER NOT NULL,
  kVersandArt INTEGER NOT NULL,
  fGewicht REAL NOT NULL,
  dErstellt DATETIME
);
