// The XML documents handed to the picklist procedures.

#include <gtest/gtest.h>

#include "orders/delivery.h"

namespace {

TEST(DeliveryXml, ElementBuilders) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {xmlElement("a", "b"), "<a>b</a>"},
      {xmlElement("a", ""), "<a></a>"},
      {xmlElement("x", "<y>1</y>"), "<x><y>1</y></x>"},
      {xmlIntElement("k", 0), "<k>0</k>"},
      {xmlIntElement("k", -42), "<k>-42</k>"},
      {xmlIntElement("k", 2147483647), "<k>2147483647</k>"},
      {xmlIntElement("k", 7000000000LL), "<k>7000000000</k>"},
      {xmlRealElement("f", 0), "<f>0.000000</f>"},
      {xmlRealElement("f", 1.5), "<f>1.500000</f>"},
      {xmlRealElement("f", 0.333333333), "<f>0.333333</f>"},
      {xmlRealElement("f", -3), "<f>-3.000000</f>"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(DeliveryXml, RealElementStaysWithinItsBuffer) {
  // "%.6f" of 1e300 needs more than 31 characters; the content is cut, never overrun.
  std::string e = xmlRealElement("f", 1e300);
  ASSERT_EQ(e.substr(0, 3), "<f>");
  EXPECT_EQ(e.size(), 3 + 31 + 4);
}

TEST(DeliveryXml, PositionsDocumentListsLinesInOrderWithoutRoot) {
  EXPECT_EQ(positionsDocument({}), "");
  EXPECT_EQ(positionsDocument({{5, 2}}),
            "<Bestellposition><kBestellPos>5</kBestellPos><fAnzahl>2.000000</fAnzahl>"
            "</Bestellposition>");
  EXPECT_EQ(positionsDocument({{9, 1.5}, {3, 0.333333333}, {4, -1}}),
            "<Bestellposition><kBestellPos>9</kBestellPos><fAnzahl>1.500000</fAnzahl>"
            "</Bestellposition>"
            "<Bestellposition><kBestellPos>3</kBestellPos><fAnzahl>0.333333</fAnzahl>"
            "</Bestellposition>"
            "<Bestellposition><kBestellPos>4</kBestellPos><fAnzahl>-1.000000</fAnzahl>"
            "</Bestellposition>");
}

TEST(DeliveryXml, WarehouseOrderAndParcelDocuments) {
  EXPECT_EQ(warehouseDocument(3),
            "<Lager><kWarenlager>3</kWarenlager><nPrio>0</nPrio><kLieferant>0</kLieferant>"
            "<kAnsprechpartner>0</kAnsprechpartner></Lager>");
  EXPECT_EQ(orderDocument(42), "<Bestellung><kBestellung>42</kBestellung></Bestellung>");
  EXPECT_EQ(parcelDocument(42, 7),
            "<Paket><kBestellung>42</kBestellung><kVersandart>7</kVersandart>"
            "<fGewicht>0.000000</fGewicht></Paket>");
}

}  // namespace
