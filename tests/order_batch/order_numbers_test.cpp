// Texts that the C library would read as numbers but that are not finite decimals ("nan", "inf",
// hexadecimal) reach the ERP as the field's default, and a large finite quantity reaches the
// positions document whole.

#include "order_server.h"

namespace {

using namespace order_test;

struct OrderNumbers : SuiteServer<OrderNumbers> {};

// All texts go through one order, one position per case. strtod would read "0x10" as 16 and
// "0X1p4" as 16, but here they give the defaults, 19 for the tax rate and 1 for the quantity. In
// the second case the net price "INF" is passed over and the gross price is used: 119 / 1.19 =
// 100.
TEST_F(OrderNumbers, NonDecimalTextsGiveTheDefaultsAndLargeQuantitiesArriveWhole) {
  struct Case {
    json item;
    erp::Rows row;         // fAnzahl, fVkNetto, fMwSt, fRabatt
    // The value of the nearest double with six decimals, so 1e30 takes 31 digits before the point;
    // the column above shows the same number rounded to 15 digits.
    std::string quantity;  // fAnzahl of the positions document
  } cases[] = {
      {{{"quantity", "inf"}, {"priceGross", "nan"}, {"vat", "0x10"}, {"discountPercent", "-Infinity"}},
       {{"1.0", "0.0", "19.0", "0.0"}},
       "1.000000"},
      {{{"quantity", "NaN"}, {"priceGross", "119"}, {"priceNet", "INF"}, {"vat", " nan(1)"}},
       {{"1.0", "100.0", "19.0", "0.0"}},
       "1.000000"},
      {{{"quantity", "0X1p4"}, {"priceGross", "0x77"}, {"discountPercent", "0x5"}},
       {{"1.0", "0.0", "19.0", "0.0"}},
       "1.000000"},
      {{{"quantity", "1e30"}}, {{"1.0e+30", "0.0", "19.0", "0.0"}}, "1000000000000000019884624838656.000000"},
      {{{"quantity", "-123456789012345678901234567"}},
       {{"-1.23456789012346e+26", "0.0", "19.0", "0.0"}},
       "-123456789012345678152597504.000000"},
  };
  // The first two amounts are no decimals and become 0; the third shows that a decimal comma is
  // accepted.
  json order = json::parse(R"({"payments": [{"amount": "inf"}, {"amount": "0x10"}, {"amount": "2,5"}]})");
  for (const Case& c : cases) order["orderItems"].push_back(c.item);
  int k = s->postOk(order, "NUMBERS");

  // Rounding hides the remainder of the division by 1.19. Sorting by key gives back the order of
  // the items, which pairs row i with case i.
  erp::Rows positions = s->erp.rows("SELECT kAuftragPosition, fAnzahl, round(fVkNetto, 9), fMwSt, fRabatt FROM "
                                    "Verkauf.tAuftragPosition WHERE kAuftrag = " + std::to_string(k) +
                                    " ORDER BY kAuftragPosition");
  ASSERT_EQ(positions.size(), std::size(cases));
  std::string document;
  for (size_t i = 0; i < positions.size(); i++) {
    // Drops the generated key, which no case can know in advance; it is needed only for the
    // document.
    erp::Rows row = {{positions[i].begin() + 1, positions[i].end()}};
    EXPECT_EQ(row, cases[i].row) << cases[i].item;
    document += "<Bestellposition><kBestellPos>" + *positions[i][0] + "</kBestellPos><fAnzahl>" +
                cases[i].quantity + "</fAnzahl></Bestellposition>";
  }
  EXPECT_EQ(s->callsOf("Auslieferung.spReserviereBestellpositionen").back().value("Bestellpositionen", ""), document);
  EXPECT_EQ(s->erp.rows("SELECT fBetrag FROM dbo.tZahlung WHERE kBestellung = " + std::to_string(k) +
                        " ORDER BY kZahlung"),
            (erp::Rows{{"0.0"}, {"0.0"}, {"2.5"}}));
}

}  // namespace
