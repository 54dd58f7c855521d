/*
 * Stores and reads the sampler's metric rows. AddMetricSample opens its own transaction, and
 * NewestMetricSamples reads on the store's connection. The two cutoff deletions run inside a
 * transaction the caller already holds, so the caller decides what commits with them.
 */
#include "store/metrics.h"

namespace brx::store {

void AddMetricSample(const Ctx& ctx, Store& st, const MetricSample& s) {
  st.WithTx(ctx, [&](Tx& tx) {
    // Every sample is stored with granularity 'raw', and raw rows are the only ones
    // ThinRawMetricSamplesBefore deletes.
    tx.Exec(
        "INSERT INTO metric_sample(ts_utc,rx_bytes,tx_bytes,conntrack,autoblocks,syn_drops,granularity) "
        "VALUES(?,?,?,?,?,?,'raw')",
        {s.TsUTC, s.RxBytes, s.TxBytes, s.Conntrack, s.Autoblocks, s.SynDrops});
  });
}

std::vector<MetricSample> NewestMetricSamples(Store& st, int64_t limit) {
  std::vector<MetricSample> out;
  auto db = st.DB();
  // Ordered by id rather than ts_utc, so newest means last inserted; SynDrops is not selected and
  // stays 0 in each result.
  for (const auto& r : db.Query("SELECT ts_utc,rx_bytes,tx_bytes,conntrack,autoblocks FROM metric_sample "
                                "ORDER BY id DESC LIMIT ?",
                                {limit}))
    out.push_back({AsText(r[0]), AsInt(r[1]), AsInt(r[2]), AsInt(r[3]), AsInt(r[4])});
  return out;
}

void DeleteMetricSamplesBefore(Tx& tx, const std::string& cutoff) {
  tx.Exec("DELETE FROM metric_sample WHERE ts_utc < ?", {cutoff});
}

// substr(ts_utc,1,16) groups rows by their stamp up to the minute; the lowest id of each group is
// kept whatever its granularity, and only raw rows are deleted.
void ThinRawMetricSamplesBefore(Tx& tx, const std::string& cutoff) {
  tx.Exec(
      "DELETE FROM metric_sample WHERE granularity='raw' AND ts_utc < ?1 AND id NOT IN "
      "(SELECT MIN(id) FROM metric_sample WHERE ts_utc < ?1 GROUP BY substr(ts_utc,1,16))",
      {cutoff});
}

}  // namespace brx::store
