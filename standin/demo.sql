-- Demo data of a small shop: a café with a bakery counter and a few goods for sale.
-- Applied after schema.sql; row versions are taken in the order of the inserts.

-- Company, platforms, shipping, warehouses
INSERT INTO dbo.tFirmaHistory (kFirmaHistory, kFirma, cName, dErstellt) VALUES
  (1, 1, 'Café Lindenhof GmbH', '2023-01-02 08:00:00.000'),
  (2, 1, 'Café Lindenhof GmbH & Co. KG', '2024-01-02 08:00:00.000');
INSERT INTO dbo.tPlattform (kPlattform, nPlattform, cName) VALUES (1, 1, 'ERP'), (7, 7, 'Kasse');
INSERT INTO dbo.tVersandArt (kVersandArt, cName) VALUES (1, 'Abholung'), (2, 'Paketversand');
INSERT INTO dbo.tWarenLager (kWarenLager, cName, nFulfillment, nAktiv, nAuslieferungsPrio) VALUES
  (1, 'Lager Filiale', 0, 1, 1),
  (2, 'Fulfillment-Partner', 1, 1, 0),
  (3, 'Altes Lager', 0, 0, 0);

-- Shop and its subshop
INSERT INTO dbo.tShopSubshop (kShopSubshop, kShop, cName, nGesperrt) VALUES
  (1, 1, 'Filiale Lindenhof', 0),
  (2, 2, 'Onlineshop (gesperrt)', 1);

-- Taxes: classes 1 (standard) and 2 (reduced) in zone Zone-EU, and a second zone the server ignores
INSERT INTO dbo.tSteuerklasse (kSteuerklasse, cName) VALUES (1, 'Normaler Steuersatz'), (2, 'Ermäßigter Steuersatz');
INSERT INTO dbo.tSteuerzone (kSteuerzone, cName, kFirma) VALUES (1, 'Zone-EU', 1), (2, 'Zone-CH', 1);
INSERT INTO dbo.tSteuersatz (kSteuersatz, kSteuerzone, kSteuerklasse, fSteuersatz, nPrio) VALUES
  (1, 1, 1, 19.0, 0), (2, 1, 2, 7.0, 0), (3, 2, 1, 8.1, 0), (4, 2, 2, 2.6, 0);

-- Customer groups and the walk-in customer
INSERT INTO dbo.tKundenGruppe (kKundenGruppe, cName, nStandard, fRabatt) VALUES
  (1, 'Endkunden', 1, 0), (2, 'Firmenkunden', 0, 10), (3, 'Mitarbeiter', 0, 12.5);
INSERT INTO dbo.tKunde (kKunde, cKundenNr, cName, cOrt, cLand, cISO, kKundenGruppe, kSprache, cHerkunft, cKassenKunde,
                        dErstellt) VALUES
  (1, '10000', 'Laufkunde', 'Lindenhof', 'Deutschland', 'DE', 1, 1, 'Kasse', 'Y', '2023-01-02 08:00:00.000'),
  (2, '10001', 'Bauer', 'Lindenhof', 'Deutschland', 'DE', 2, 1, 'Velmora', 'N', '2023-03-15 10:30:00.000');

-- Payment methods, counters and keys
INSERT INTO dbo.tZahlungsart (kZahlungsart, cName, cPrtString, cPrtStringVor, cPaymentOption, cKonto, nIstStandard, nAktiv)
  VALUES (1, 'Bar', '', '', '', '', 1, 1), (2, 'EC-Karte', '', '', '', '', 0, 1);
INSERT INTO dbo.tLaufendeNummern (kLaufendeNummer, cName, nNummer, cPrefix, cSuffix) VALUES
  (1, 'Rechnung', 20000, 'RE-<J>-', ''),
  (2, 'Lieferschein', 30000, 'LS-', ''),
  (3, 'Auftrag', 1000, 'AU-<J><M>-', ''),
  (6, 'Kunde', 10001, '', '');
INSERT INTO dbo.tpk (cName, nummer, dChanged) VALUES
  ('tZahlung', 1, '2024-01-02 08:00:00.000'),
  ('tZahlungsart', 3, '2024-01-02 08:00:00.000');

-- Category tree below the root 1
INSERT INTO dbo.tKategorie (kKategorie, kOberKategorie, nSort, cAktiv) VALUES
  (1, 0, 0, 'Y'),
  (2, 1, 1, 'Y'), (3, 2, 1, 'Y'), (4, 3, 1, 'Y'), (5, 2, 2, 'Y'), (6, 2, 3, 'Y'),
  (7, 1, 2, 'Y'), (8, 7, 1, 'Y'), (9, 7, 2, 'Y'),
  (10, 1, 3, 'Y'), (11, 1, 4, 'Y'), (12, 1, 5, 'N');
INSERT INTO dbo.tKategorieSprache (kKategorie, kSprache, cName) VALUES
  (1, 1, 'Sortiment'), (2, 1, 'Getränke'), (3, 1, 'Kaffee'), (4, 1, 'Espresso-Spezialitäten'), (5, 1, 'Tee'),
  (6, 1, 'Kaltgetränke'), (7, 1, 'Backwaren'), (8, 1, 'Brot & Brötchen'), (9, 1, 'Kuchen & Gebäck'),
  (10, 1, 'Snacks'), (11, 1, 'Shop'), (12, 1, 'Saisonartikel');
INSERT INTO dbo.tKategorieShop (kKategorie, kShop) SELECT kKategorie, 1 FROM dbo.tKategorie;

-- Articles: number, net price, tax class, category
INSERT INTO dbo.tArtikel (kArtikel, cArtNr, fVKNetto, kSteuerklasse, dErstelldatum) VALUES
  (1, 'KAF-001', 2.10, 1, '2023-02-01 09:00:00.000'),
  (2, 'KAF-002', 2.94, 1, '2023-02-01 09:00:00.000'),
  (3, 'KAF-003', 3.19, 1, '2023-02-01 09:00:00.000'),
  (4, 'KAF-004', 3.36, 1, '2023-02-01 09:00:00.000'),
  (5, 'ESP-001', 1.85, 1, '2023-02-01 09:00:00.000'),
  (6, 'ESP-002', 2.35, 1, '2023-02-01 09:00:00.000'),
  (7, 'TEE-001', 2.44, 1, '2023-02-01 09:00:00.000'),
  (8, 'TEE-002', 2.44, 1, '2023-02-01 09:00:00.000'),
  (9, 'TEE-003', 2.77, 1, '2023-02-01 09:00:00.000'),
  (10, 'KLT-001', 2.10, 1, '2023-02-01 09:00:00.000'),
  (11, 'KLT-002', 2.52, 1, '2023-02-01 09:00:00.000'),
  (12, 'KLT-003', 3.03, 1, '2023-02-01 09:00:00.000'),
  (13, 'KLT-004', 1.68, 1, '2023-02-01 09:00:00.000'),
  (14, 'BRO-001', 0.42, 2, '2023-02-01 09:00:00.000'),
  (15, 'BRO-002', 0.56, 2, '2023-02-01 09:00:00.000'),
  (16, 'BRO-003', 0.65, 2, '2023-02-01 09:00:00.000'),
  (17, 'BRO-004', 3.69, 2, '2023-02-01 09:00:00.000'),
  (18, 'BRO-005', 4.21, 2, '2023-02-01 09:00:00.000'),
  (19, 'GEB-001', 1.40, 2, '2023-02-01 09:00:00.000'),
  (20, 'GEB-002', 1.87, 2, '2023-02-01 09:00:00.000'),
  (21, 'GEB-003', 3.27, 2, '2023-02-01 09:00:00.000'),
  (22, 'GEB-004', 3.50, 2, '2023-02-01 09:00:00.000'),
  (23, 'GEB-005', 2.80, 2, '2023-02-01 09:00:00.000'),
  (24, 'SNA-001', 3.64, 2, '2023-02-01 09:00:00.000'),
  (25, 'SNA-002', 4.11, 2, '2023-02-01 09:00:00.000'),
  (26, 'SNA-003', 2.34, 2, '2023-02-01 09:00:00.000'),
  (27, 'SHP-001', 7.47, 2, '2023-02-01 09:00:00.000'),
  (28, 'SHP-002', 8.41, 1, '2023-02-01 09:00:00.000'),
  (29, 'SHP-003', 12.52, 1, '2023-02-01 09:00:00.000'),
  (30, 'SET-001', 4.95, 2, '2023-05-10 07:30:00.000'),
  (31, 'TSH-000', 16.76, 1, '2023-06-01 12:00:00.000'),
  (32, 'TSH-S', 16.76, 1, '2023-06-01 12:00:00.000'),
  (33, 'TSH-M', 16.76, 1, '2023-06-01 12:00:00.000'),
  (34, 'TSH-L', 16.76, 1, '2023-06-01 12:00:00.000'),
  (35, 'SAI-001', 2.99, 2, '2023-11-20 08:00:00.000');
-- A breakfast set made of a coffee and a croissant, and a shirt with three sizes.
UPDATE dbo.tArtikel SET kStueckliste = 1 WHERE kArtikel = 30;
INSERT INTO dbo.tStueckliste (kStueckliste, kVaterArtikel, kArtikel, fAnzahl, nSort) VALUES
  (1, 30, 1, 1, 1), (1, 30, 19, 1, 2);
UPDATE dbo.tArtikel SET nIstVater = 1 WHERE kArtikel = 31;
UPDATE dbo.tArtikel SET kVaterArtikel = 31 WHERE kArtikel IN (32, 33, 34);
INSERT INTO Pos.vProductVariant (kProduct, cVariantName) VALUES (32, 'Größe S'), (33, 'Größe M'), (34, 'Größe L');
-- A seasonal article that is no longer sold.
UPDATE dbo.tArtikel SET cAktiv = 'N' WHERE kArtikel = 35;

INSERT INTO dbo.tArtikelBeschreibung (kArtikel, kSprache, cName, cKurzBeschreibung) VALUES
  (1, 1, 'Filterkaffee', 'Tasse, 0,2 l'), (2, 1, 'Cappuccino', 'Tasse, 0,25 l'), (3, 1, 'Latte Macchiato', 'Glas, 0,3 l'),
  (4, 1, 'Milchkaffee', 'Schale, 0,4 l'), (5, 1, 'Espresso', 'Einfach'), (6, 1, 'Doppio', 'Doppelter Espresso'),
  (7, 1, 'Schwarzer Tee', 'Kanne, 0,4 l'), (8, 1, 'Grüner Tee', 'Kanne, 0,4 l'), (9, 1, 'Frische Minze', 'Glas, 0,3 l'),
  (10, 1, 'Mineralwasser', 'Flasche, 0,33 l'), (11, 1, 'Apfelschorle', 'Flasche, 0,33 l'),
  (12, 1, 'Hausgemachte Limonade', 'Glas, 0,4 l'), (13, 1, 'Espresso Tonic', 'Glas, 0,3 l'),
  (14, 1, 'Brötchen', 'Weizen'), (15, 1, 'Laugenbrezel', ''), (16, 1, 'Körnerbrötchen', ''),
  (17, 1, 'Bauernbrot', '750 g'), (18, 1, 'Dinkelvollkornbrot', '750 g'), (19, 1, 'Croissant', 'Butter'),
  (20, 1, 'Franzbrötchen', ''), (21, 1, 'Käsekuchen', 'Stück'), (22, 1, 'Apfelstrudel', 'Stück'),
  (23, 1, 'Zimtschnecke', ''), (24, 1, 'Belegtes Brötchen Käse', ''), (25, 1, 'Belegtes Brötchen Schinken', ''),
  (26, 1, 'Müsli-Riegel', ''), (27, 1, 'Kaffeebohnen Hausmischung', '250 g'), (28, 1, 'Thermobecher', '0,35 l'),
  (29, 1, 'Kaffeetasse mit Logo', ''), (30, 1, 'Frühstücksset', 'Filterkaffee und Croissant'),
  (31, 1, 'T-Shirt Lindenhof', ''), (32, 1, 'T-Shirt Lindenhof S', ''), (33, 1, 'T-Shirt Lindenhof M', ''),
  (34, 1, 'T-Shirt Lindenhof L', ''), (35, 1, 'Lebkuchen', '');
INSERT INTO dbo.tKategorieArtikel (kArtikel, kKategorie) VALUES
  (1, 3), (2, 3), (3, 3), (4, 3), (5, 4), (6, 4), (7, 5), (8, 5), (9, 5), (10, 6), (11, 6), (12, 6), (13, 6), (13, 4),
  (14, 8), (15, 8), (16, 8), (17, 8), (18, 8), (19, 9), (20, 9), (21, 9), (22, 9), (23, 9), (24, 10), (25, 10),
  (26, 10), (27, 11), (27, 3), (28, 11), (29, 11), (30, 10), (31, 11), (32, 11), (33, 11), (34, 11), (35, 12);

-- Entities the ERP deleted since the POS app last synchronised
INSERT INTO Pos.vDeletedEntity (kEntityId, nEntityType) VALUES (36, 1), (37, 1), (13, 2);
