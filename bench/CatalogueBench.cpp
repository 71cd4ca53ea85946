// Catalogue lookups scan the embedded text; they are rare (user-visible
// messages only), and this keeps an eye on what one costs.
#include <benchmark/benchmark.h>

#include "resources/Catalogue.h"

static void BM_TranslateCurrentLanguage(benchmark::State& state) {
    setCurrentLanguage("EN-US");
    for (auto _ : state) benchmark::DoNotOptimize(translate("UNAUTHORIZED_AUTO_USE_HUB_DEVICE"));
}
BENCHMARK(BM_TranslateCurrentLanguage);

static void BM_TranslateFallbackToEnglish(benchmark::State& state) {
    setCurrentLanguage("FR-FR");
    for (auto _ : state) benchmark::DoNotOptimize(translate("UNAUTHORIZED_AUTO_USE_HUB_DEVICE"));
}
BENCHMARK(BM_TranslateFallbackToEnglish);
