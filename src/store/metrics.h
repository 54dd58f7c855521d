// The metric samples: one row per sampler tick, read newest first, thinned at night.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/ctx.h"
#include "store/store.h"

namespace brx::store {

struct MetricSample {
  std::string TsUTC;
  int64_t RxBytes = 0;
  int64_t TxBytes = 0;
  int64_t Conntrack = 0;
  int64_t Autoblocks = 0;
  int64_t SynDrops = 0;  // written, not read back
};

// In one transaction, a "raw" sample.
void AddMetricSample(const Ctx& ctx, Store& st, const MetricSample& s);
// The newest limit samples, newest first.
std::vector<MetricSample> NewestMetricSamples(Store& st, int64_t limit);
// Steps of the nightly thinning, inside the caller's transaction: every sample older than
// cutoff goes; of the raw samples older than cutoff only the first of each minute stays.
void DeleteMetricSamplesBefore(Tx& tx, const std::string& cutoff);
void ThinRawMetricSamplesBefore(Tx& tx, const std::string& cutoff);

}  // namespace brx::store
