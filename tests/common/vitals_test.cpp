/*
 * Checks the table of vitals and the lookups built on it. One test walks kVitals and gathers each
 * kind of name in a set, so that a name shared by two vitals leaves its set smaller than
 * kVitalCount. The others pin the exact lookups, the joined list and PerVital's indexing and
 * comparison.
 */
#include "common/vitals.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(Vitals, EveryValueHasItsOwnNamesAndARange) {
  std::set<std::string> labels, pageNames, keys, suffixes, metrics;
  for (Vital v : kVitals) {
    const VitalTraits& t = TraitsOf(v);
    EXPECT_EQ(t.vital, v);
    labels.insert(t.label);
    pageNames.insert(t.pageName);
    keys.insert(t.mqttKey);
    suffixes.insert(t.entitySuffix);
    metrics.insert(t.metric);
    EXPECT_LT(t.min, t.max) << t.label;
    EXPECT_TRUE(InPlausibleRange(v, t.min) && InPlausibleRange(v, t.max)) << t.label;
    // Both limits are inclusive: min and max themselves pass above, while one step outside either
    // of them must fail.
    EXPECT_FALSE(InPlausibleRange(v, t.min - 1) || InPlausibleRange(v, t.max + 1)) << t.label;
  }
  // Each name tells the values apart wherever it is used.
  for (const auto* names : {&labels, &pageNames, &keys, &suffixes, &metrics}) {
    EXPECT_EQ(names->size(), kVitalCount);
  }
}

TEST(Vitals, LabelsAndPageNamesFindTheirValueAndNothingElse) {
  EXPECT_EQ(VitalOfLabel("SpO2"), Vital::SpO2);
  EXPECT_EQ(VitalOfLabel("HR"), Vital::HR);
  EXPECT_EQ(VitalOfPageName("spo2"), Vital::SpO2);
  EXPECT_EQ(VitalOfPageName("hr"), Vital::HR);
  // The lookups neither trim nor fold case: "spo2 " and "Hr" find nothing.
  for (const char* other : {"", "spo2 ", "temp", "Hr"}) {
    EXPECT_FALSE(VitalOfLabel(other).has_value()) << other;
    EXPECT_FALSE(VitalOfPageName(other).has_value()) << other;
  }
  EXPECT_FALSE(VitalOfPageName("SpO2").has_value()) << "a label is not a page name";
  EXPECT_FALSE(VitalOfLabel("spo2").has_value()) << "case matters";
}

TEST(Vitals, ListedAsASentenceListsThem) {
  EXPECT_EQ(ListedVitals([](const VitalTraits& t) { return std::string(t.pageName); }, "or"),
            "spo2 or hr");
}

TEST(Vitals, PerVitalHoldsOneOfEachAndComparesThemAll) {
  PerVital<int> a{{97, 64}};
  EXPECT_EQ(a[Vital::SpO2], 97);
  EXPECT_EQ(a[Vital::HR], 64);
  PerVital<int> b = a;
  EXPECT_EQ(a, b);
  // Only the last element changes, so a comparison that stopped after SpO2 would miss it.
  b[Vital::HR] = 65;
  EXPECT_NE(a, b);
  EXPECT_EQ(PerVital<int>{}[Vital::HR], 0) << "starts at zero";
}

}  // namespace
