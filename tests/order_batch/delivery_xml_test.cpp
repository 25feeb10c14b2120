// The XML documents handed to the picklist procedures.

#include <gtest/gtest.h>

#include "orders/delivery.h"

using namespace pos;

namespace {

// Content goes in exactly as given, which is what lets one element be nested in another:
// "<y>1</y>" stays markup. Integers are taken wider than 32 bits, as 7000000000 shows, and reals
// always carry six decimals.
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

TEST(DeliveryXml, RealElementIsWrittenWholeWhateverItsLength) {
  // "%.6f" has no exponent: from 32 characters on the content no longer fits the 32-byte
  // buffer of a short quantity, and must still arrive whole.
  struct Case {
    double value;
    // Length of the content without its tags. 25 digits plus the 7 characters of ".000000" make
    // 32, which leaves no room for the terminating zero in 32 bytes; 24 digits make 31 and just
    // fit.
    size_t length;
    // Beyond about 16 digits these are the digits of the nearest double, not those typed in value,
    // so the two differ on purpose.
    std::string head;  // the content starts with it and ends with ".000000"
  } cases[] = {
      {999999999999999.0, 22, "999999999999999"},
      {123456789012345678901234.0, 31, "123456789012345685803008"},
      {1234567890123456789012345.0, 32, "1234567890123456824475648"},
      {-1234567890123456789012345.0, 33, "-1234567890123456824475648"},
      {1e300, 308, "10000000000000000525047602552044202487"},
      {-1.7976931348623157e308, 317, "-17976931348623157081452742373170435679"},
  };
  for (const Case& c : cases) {
    std::string e = xmlRealElement("f", c.value);
    // "<f>" and "</f>" take 7 characters. Anything shorter would make the unsigned subtraction
    // below wrap around.
    ASSERT_GE(e.size(), 7u);
    std::string content = e.substr(3, e.size() - 7);
    EXPECT_EQ(e.substr(0, 3) + e.substr(e.size() - 4), "<f></f>") << e;
    EXPECT_EQ(content.size(), c.length) << content;
    EXPECT_EQ(content.substr(0, c.head.size()), c.head) << content;
    EXPECT_EQ(content.substr(content.size() - 7), ".000000") << content;
  }
}

// Lines appear in the order given, here 9, 3, 4, and are not sorted by key. An empty list gives an
// empty string rather than an empty element, and negative quantities pass through.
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
  // Only the warehouse key varies; priority, supplier and contact person are written as zeros, not
  // left out.
  EXPECT_EQ(warehouseDocument(3),
            "<Lager><kWarenlager>3</kWarenlager><nPrio>0</nPrio><kLieferant>0</kLieferant>"
            "<kAnsprechpartner>0</kAnsprechpartner></Lager>");
  EXPECT_EQ(orderDocument(42), "<Bestellung><kBestellung>42</kBestellung></Bestellung>");
  // Two different numbers are used so that exchanged arguments would be noticed. The weight is
  // written as zero.
  EXPECT_EQ(parcelDocument(42, 7),
            "<Paket><kBestellung>42</kBestellung><kVersandart>7</kVersandart>"
            "<fGewicht>0.000000</fGewicht></Paket>");
}

}  // namespace
