// The search loop, driven by fake ratings so that every branch and stop rule is visible.
#include "fitting/population_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

namespace {

// NaN used as a rating, for the cases where metrics never compare.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Bounds of ±100 are wide enough that none of the trial points traced below, from -26 to 49, is
// clamped.
ParameterBounds wideBounds() {
  ParameterBounds bounds;
  bounds.lowerBounds.fill(-100.0);
  bounds.upperBounds.fill(100.0);
  return bounds;
}

// Member i has every parameter equal to i, so each move is easy to follow by hand.
Population steppedPopulation() {
  Population population;
  // The traced numbers in these tests take populationSize as 50: metrics 1 to 50 and a centroid of
  // members 0 to 48.
  for (int i = 0; i < populationSize; ++i) {
    auto set = std::make_unique<ParameterSet>();
    set->fill(static_cast<double>(i));
    population.push_back(std::move(set));
  }
  return population;
}

// Answers with queued values, then with a fallback; records every set it was asked to rate.
struct ScriptedRating {
  std::deque<double> queue;
  double fallback = 1000.0;
  // Holds a copy of each set passed to the rating, in call order, so tests can read the trial
  // points.
  std::vector<ParameterSet> asked;

  // The returned function captures this, so the ScriptedRating must stay in place while the search
  // uses it.
  RateFunction function() {
    return [this](const ParameterSet& set) {
      asked.push_back(set);
      if (queue.empty()) return fallback;
      const double value = queue.front();
      queue.pop_front();
      return value;
    };
  }
};

// Initial metrics 1..50 in member order, so member k holds metric k + 1 after the sort.
Population ratedSteppedPopulation() {
  ScriptedRating first;
  // Rating member i with i + 1 leaves the sort order unchanged, so member k ends with metric k + 1
  // and parameters k.
  for (int i = 0; i < populationSize; ++i) first.queue.push_back(i + 1.0);
  return rateAndSort(steppedPopulation(), first.function());
}

std::vector<double> metricsOf(const Population& population) {
  std::vector<double> metrics;
  for (const auto& set : population) metrics.push_back((*set)[metricIndex]);
  return metrics;
}

// With every rating at 1.0 the best never changes. Limits up to 1 end by the limit, limits 2 and 3
// stall at the first check before any working iteration, and 10000 stalls after 4999 working
// iterations.
TEST(PopulationSearchTest, StopRulesWithAnUnchangingBestMetric) {
  struct Case {
    int iterationLimit;
    StopReason reason;
    int workingIterations;
  };
  const std::vector<Case> cases = {
      {-1, StopReason::IterationLimit, 0}, {0, StopReason::IterationLimit, 0},
      {1, StopReason::IterationLimit, 1},  {2, StopReason::Stall, 0},
      {3, StopReason::Stall, 0},           {10000, StopReason::Stall, 4999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iterationLimit);
    int64_t calls = 0;
    const RateFunction constant = [&](const ParameterSet&) {
      ++calls;
      return 1.0;
    };
    // The initial rating of all members counts in calls but not in outcome.evaluations.
    Population population = rateAndSort(steppedPopulation(), constant);
    int contractions = 0;
    const SearchOutcome outcome = runSearch(population, constant, c.iterationLimit, wideBounds(),
                                            [&](double, double) { ++contractions; });
    EXPECT_EQ(outcome.reason, c.reason);
    EXPECT_EQ(outcome.workingIterations, c.workingIterations);
    // A reflected metric equal to the best expands: two ratings per working iteration.
    EXPECT_EQ(outcome.evaluations, 2 * c.workingIterations);
    EXPECT_EQ(calls, populationSize + outcome.evaluations);
    EXPECT_EQ(contractions, 0);
  }
}

// A best below 5e-05 stops at the first check with no evaluation. Exactly 5e-05 does not meet the
// threshold, so the run goes on until the stall, at 2 ratings per working iteration.
TEST(PopulationSearchTest, ThresholdIsStrict) {
  struct Case {
    double bestMetric;
    StopReason reason;
    int evaluations;
  };
  // With limit 10 the stall stops at the fifth check: four working iterations.
  const std::vector<Case> cases = {{4.9e-05, StopReason::Threshold, 0},
                                   {5e-05, StopReason::Stall, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bestMetric);
    const RateFunction constant = [&](const ParameterSet&) { return c.bestMetric; };
    Population population = rateAndSort(steppedPopulation(), constant);
    // nullptr is given for the contraction callback; these runs only expand.
    const SearchOutcome outcome = runSearch(population, constant, 10, wideBounds(), nullptr);
    EXPECT_EQ(outcome.reason, c.reason);
    EXPECT_EQ(outcome.evaluations, c.evaluations);
  }
}

TEST(PopulationSearchTest, BestMetricChangingRestartsTheStallCount) {
  // Each working iteration expands to a new best, so the stall count never grows past 1.
  double next = 1.0;
  // Every call returns 0.001 less than the one before, the initial ratings included, so each
  // expanded trial becomes the new best.
  const RateFunction improving = [&](const ParameterSet&) { return next -= 1e-3; };
  Population population = rateAndSort(steppedPopulation(), improving);
  // With the best changing in every iteration, only the limit of 40 can stop the run.
  const SearchOutcome outcome = runSearch(population, improving, 40, wideBounds(), nullptr);
  EXPECT_EQ(outcome.reason, StopReason::IterationLimit);
  EXPECT_EQ(outcome.workingIterations, 40);
}

TEST(PopulationSearchTest, NotANumberBestNeverStallsNorMeetsTheThreshold) {
  const RateFunction nan = [](const ParameterSet&) { return kNaN; };
  Population population = rateAndSort(steppedPopulation(), nan);
  // With every metric NaN, no check sees the best as unchanged or under the threshold, so all 10
  // iterations run.
  const SearchOutcome outcome = runSearch(population, nan, 10, wideBounds(), nullptr);
  EXPECT_EQ(outcome.reason, StopReason::IterationLimit);
  EXPECT_EQ(outcome.workingIterations, 10);
}

// One iteration (limit 1) per case, on metrics 1..50, with the trial's ratings scripted.
TEST(PopulationSearchTest, BranchesOfOneIteration) {
  struct Case {
    const char* name;
    std::vector<double> trialRatings;
    int evaluations;
    bool contracted;
    std::vector<double> metricsAfter;  // empty: checked separately
  };
  // Gives the metrics expected when the worst member, with metric 50, is replaced by one trial
  // value and the population is sorted again.
  auto with = [](double replacementOfWorst) {
    std::vector<double> metrics;
    for (int k = 1; k < populationSize; ++k) metrics.push_back(k);
    metrics.push_back(replacementOfWorst);
    std::sort(metrics.begin(), metrics.end());
    return metrics;
  };
  // Branches traced on a best of 1, a second worst of 49 and a worst of 50. A reflection strictly
  // between the best and the second worst is kept after one rating. A reflection at or below the
  // best, or NaN, is followed by an expansion that replaces the worst even when it rates worse. A
  // reflection at the second worst or above leads to a contraction, which is kept when it rates
  // below the worst and is otherwise followed by a shrink.
  const std::vector<Case> cases = {
      {"reflection accepted", {25.5}, 1, false, with(25.5)},
      {"reflected equal to the best expands", {1.0, 70.0}, 2, false, with(70.0)},
      {"reflected below the best expands", {0.5, 0.25}, 2, false, with(0.25)},
      {"reflected not a number expands", {kNaN, 80.0}, 2, false, with(80.0)},
      {"reflected equal to the second worst contracts", {49.0, 30.5}, 2, true, with(30.5)},
      {"contracted below the worst is kept", {60.0, 49.5}, 2, true, with(49.5)},
      {"contracted equal to the worst shrinks", {60.0, 50.0}, 51, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Population population = ratedSteppedPopulation();
    const ParameterSet* bestBefore = population[0].get();
    ScriptedRating rating;
    rating.queue.assign(c.trialRatings.begin(), c.trialRatings.end());
    // The fallback 7.0 rates the shrink's members; none of the queued ratings uses that value.
    rating.fallback = 7.0;
    std::vector<std::pair<double, double>> contractions;
    const SearchOutcome outcome =
        runSearch(population, rating.function(), 1, wideBounds(),
                  [&](double fr, double xn) { contractions.emplace_back(fr, xn); });
    EXPECT_EQ(outcome.workingIterations, 1);
    EXPECT_EQ(outcome.evaluations, c.evaluations);
    // Each evaluation is exactly one call of the rating function.
    EXPECT_EQ(rating.asked.size(), static_cast<size_t>(c.evaluations));
    ASSERT_EQ(population.size(), static_cast<size_t>(populationSize));
    if (c.contracted) {
      ASSERT_EQ(contractions.size(), 1u);
      EXPECT_EQ(contractions[0].first, c.trialRatings[0]);
      EXPECT_EQ(contractions[0].second, 49.0);
    } else {
      EXPECT_TRUE(contractions.empty());
    }
    if (!c.metricsAfter.empty()) {
      EXPECT_EQ(metricsOf(population), c.metricsAfter);
    }
    // 51 evaluations are the reflection, the contraction and 49 shrink ratings.
    if (c.evaluations == 51) {
      // The shrink re-rates members 1..49 with the fallback and leaves member 0 alone.
      EXPECT_EQ(population[0].get(), bestBefore);
      EXPECT_EQ((*population[0])[metricIndex], 1.0);
      for (int q = 1; q < populationSize; ++q) EXPECT_EQ((*population[q])[metricIndex], 7.0);
    }
  }
}

TEST(PopulationSearchTest, MovesAreFormedFromTheCentroidOfTheBest49) {
  // Member k (metric k + 1) has every parameter k: the centroid of 0..48 is 24 and the worst
  // is 49, so reflected = (24 - 49) * 1 + 24 = -1, expanded = (-1 - 24) * 1 + -1 = -26 and
  // contracted = (49 - 24) * 0.5 + 24 = 36.5.
  struct Case {
    const char* name;
    std::vector<double> trialRatings;
    std::vector<double> askedFirstParameter;
  };
  const std::vector<Case> cases = {
      {"expansion", {0.5, 0.5}, {-1.0, -26.0}},
      {"contraction", {60.0, 49.5}, {-1.0, 36.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Population population = ratedSteppedPopulation();
    ScriptedRating rating;
    rating.queue.assign(c.trialRatings.begin(), c.trialRatings.end());
    // A callback that ignores its arguments; the contraction case calls it.
    runSearch(population, rating.function(), 1, wideBounds(), [](double, double) {});
    ASSERT_EQ(rating.asked.size(), c.askedFirstParameter.size());
    for (size_t i = 0; i < rating.asked.size(); ++i) {
      for (int l = 0; l < parameterCount; ++l) {
        EXPECT_EQ(rating.asked[i][l], c.askedFirstParameter[i]);
      }
    }
  }
}

TEST(PopulationSearchTest, TrialSetsAreClampedBeforeRatingAndExpansionStartsFromTheClamp) {
  ParameterBounds bounds;
  bounds.lowerBounds.fill(0.0);
  // An upper bound of 49 keeps the stepped members themselves inside, so only the trial points are
  // clamped.
  bounds.upperBounds.fill(49.0);
  Population population = ratedSteppedPopulation();
  ScriptedRating rating;
  rating.queue = {0.5, 0.5};
  // Ratings of 0.5 put the reflection below the best, so an expansion follows.
  runSearch(population, rating.function(), 1, bounds, nullptr);
  ASSERT_EQ(rating.asked.size(), 2u);
  // Reflected -1 is clamped to 0; the expansion from 0 is (0 - 24) + 0 = -24, clamped to 0.
  for (int l = 0; l < parameterCount; ++l) {
    EXPECT_EQ(rating.asked[0][l], 0.0);
    EXPECT_EQ(rating.asked[1][l], 0.0);
  }
}

// In a shrink, member q goes to best + (q - best) / 2, which with a best of 0 is q / 2. Members
// above 40 land past 20 and are clamped, so q = 45 gives 22.5, stored as 20.
TEST(PopulationSearchTest, ShrinkMovesEveryMemberHalfwayToTheBestAndClampsIt) {
  ParameterBounds bounds;
  bounds.lowerBounds.fill(0.0);
  bounds.upperBounds.fill(20.0);
  Population population = ratedSteppedPopulation();
  // Member 0 has parameters 0: member q moves to q / 2, clamped to 20.
  ScriptedRating rating;
  // A rating of 60 forces a contraction, and 50, equal to the worst, forces a shrink, as in the
  // branch cases.
  rating.queue = {60.0, 50.0};
  runSearch(population, rating.function(), 1, bounds, [](double, double) {});
  ASSERT_EQ(rating.asked.size(), 51u);
  for (int q = 1; q < populationSize; ++q) {
    // Ratings 0 and 1 are the reflection and the contraction, so member q's shrink rating is at q
    // + 1; the shrink rates members 1 to 49 in order.
    const ParameterSet& asked = rating.asked[static_cast<size_t>(q) + 1];
    EXPECT_EQ(asked[0], std::min(q * 0.5, 20.0)) << "member " << q;
  }
  // The best member is neither moved nor re-rated.
  for (int l = 0; l < parameterCount; ++l) EXPECT_EQ((*population[0])[l], 0.0);
}

TEST(PopulationSearchTest, FindsTheMinimumOfASmoothBowl) {
  // The minimum lies at target, inside the [-5, 5] bounds; the metric slot's 0.0 is never read,
  // since the bowl sums the parameters only.
  const ParameterSet target = {1.0, -2.0, 0.5, 3.0, -1.0, 2.0, 0.0};
  const RateFunction bowl = [&](const ParameterSet& set) {
    double sum = 0.0;
    for (int l = 0; l < parameterCount; ++l) sum += (set[l] - target[l]) * (set[l] - target[l]);
    return sum;
  };
  ParameterBounds bounds;
  bounds.lowerBounds.fill(-5.0);
  bounds.upperBounds.fill(5.0);
  uint32_t seed = 1;
  // Seeds 1, 2, 3 and onward make the starting population the same on every run.
  const SeedSource seeds = [&] { return seed++; };
  Population population;
  for (int i = 0; i < populationSize; ++i) population.push_back(randomParameterSet(bounds, seeds));
  population = rateAndSort(std::move(population), bowl);
  const double startMetric = (*population[0])[metricIndex];
  // On this smooth bowl the search must bring the best under 5e-05 within 10000 iterations and
  // stop by the threshold.
  const SearchOutcome outcome = runSearch(population, bowl, 10000, bounds, nullptr);
  EXPECT_LT((*population[0])[metricIndex], startMetric);
  EXPECT_EQ(outcome.reason, StopReason::Threshold);
  EXPECT_LT((*population[0])[metricIndex], 5e-05);
}

// The causes of a failed fit, from bounds files as users write them and the fitted segment's
// blood readings.
TEST(UnratedCausesTest, NamesWhatKeepsEverySetFromBeingRated) {
  // Twelve value lines, a lower and an upper bound for each of p, cg, c, dt, h and k; h's bounds
  // are the ninth and tenth lines.
  const std::string complete =
      "p min=0.6\np max=1.8\ncg min=0.01\ncg max=0.03\nc min=0.2\nc max=0.6\n"
      "dt min=0.002\ndt max=0.006\nh min=0.005\nh max=0.015\nk min=0.025\nk max=0.075\n";
  // The first count value lines of the complete file, then the rest of it without "=".
  const auto firstLines = [&](int count) {
    std::string text;
    std::istringstream lines(complete);
    std::string line;
    for (int i = 0; std::getline(lines, line); ++i) {
      // Replacing the = with a space makes the line no value line, as the colon case shows, so
      // exactly count value lines remain.
      if (i >= count) line[line.find('=')] = ' ';
      text += line + "\n";
    }
    return text;
  };
  const auto withH = [&](const std::string& lower, const std::string& upper) {
    std::string text = complete;
    // 11 is the length of h min=0.005 and also of h max=0.015.
    text.replace(text.find("h min=0.005"), 11, "h min=" + lower);
    text.replace(text.find("h max=0.015"), 11, "h max=" + upper);
    return text;
  };
  std::string colons = complete;
  for (char& character : colons) {
    if (character == '=') character = ':';
  }
  const std::vector<double> noZero = {5.0, 6.5, 7.25};
  // A complete file reports no short-file count.
  constexpr auto none = std::nullopt;
  struct Case {
    const char* name;
    std::string boundsFile;
    std::vector<double> bloodValues;
    std::optional<int> valueLinesOfAShortFile;
    bool zeroH;
    std::size_t zeroBloodReadings;
  };
  const std::string hZero = withH("0", "0");
  // Cut before k min, leaving ten value lines, the last two being h's bounds of 0.
  const std::string tenLinesHZero = hZero.substr(0, hZero.find("k min"));
  // Cut before k max, leaving eleven value lines, with h at 0 and k's lower bound.
  const std::string elevenLinesHZero = hZero.substr(0, hZero.find("k max"));
  // The cases show zeroH set only when both of h's bounds are read and equal 0, counting -0 and
  // 0.0. zeroBloodReadings counts readings of 0 or -0 but not 1e-300, and no readings count as
  // none.
  const std::vector<Case> cases = {
      {"complete file, readings above 0", complete, noZero, none, false, 0},
      {"no readings at all", complete, {}, none, false, 0},
      {"\":\" instead of \"=\": no value line", colons, noZero, 0, false, 0},
      {"empty file", "", noZero, 0, false, 0},
      {"eight lines: h not reached", firstLines(8), noZero, 8, false, 0},
      {"nine lines: h's lower bound 0, its upper not reached", firstLines(8) + "h min=0\n", noZero,
       9, false, 0},
      {"eleven lines: h reached, k's upper bound not", firstLines(11), noZero, 11, false, 0},
      {"ten lines, h 0 as written", tenLinesHZero, noZero, 10, true, 0},
      {"complete file, h 0", hZero, noZero, none, true, 0},
      {"complete file, h written as 0.0 and -0", withH("0.0", "-0"), noZero, none, true, 0},
      {"h from 0 up", withH("0", "0.01"), noZero, none, false, 0},
      {"h from below 0 to 0", withH("-0.01", "0"), noZero, none, false, 0},
      {"one reading of 0", complete, {5.0, 0.0, 7.0}, none, false, 1},
      {"readings of 0 and -0 among others", complete, {0.0, 5.0, -0.0, 1e-300}, none, false, 2},
      {"every cause at once", elevenLinesHZero, {0.0}, 11, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream input(c.boundsFile);
    ParameterBounds bounds;
    // readBounds succeeds in every case, even on an empty file or one with no value line; the
    // shortness shows only in the causes.
    ASSERT_TRUE(readBounds(input, bounds));
    const UnratedCauses causes = findUnratedCauses(bounds, c.bloodValues);
    EXPECT_EQ(causes.valueLinesOfAShortFile, c.valueLinesOfAShortFile);
    EXPECT_EQ(causes.zeroH, c.zeroH);
    EXPECT_EQ(causes.zeroBloodReadings, c.zeroBloodReadings);
  }
}

}  // namespace
