// Tests of the connection probe, the probing cycle and the pinger's schedule against loopback
// servers: records, change events, removal, and dead or slow servers.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "health/connection_probe.h"
#include "health/health_pinger.h"
#include "health/health_table.h"
#include "model/json.h"
#include "remote/loopback_server_test_util.h"

namespace zelkon::health {
namespace {

using namespace std::chrono_literals;
using model::HealthStatus;
using testing::LoopbackServer;

// Runs the probe, the cycle and the pinger against local HTTP servers that answer 200, answer 503
// or stall, and against a port where nothing listens. The fixture holds the configuration, table,
// bus and options that the tests share; its reader hands out locked copies, so a test can change
// the connections between cycles. Single cycles run on the test's thread with a fixed time, which
// makes records and events exact. Tests of the running pinger wait for observed requests or
// events, then destroy the handle before they check the outcome.
model::RemoteConnection conn(std::string id, std::string name, std::string url,
                             std::optional<std::string> key = "k1") {
  model::RemoteConnection c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.url = std::move(url);
  c.api_key = std::move(key);
  return c;
}

class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    up.http().Get("/system/health", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    up.start();
    failing.http().Get("/system/health",
                       [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    failing.start();
    slow.http().Get("/system/health", [&](const httplib::Request&, httplib::Response& res) {
      // Held far longer than the probe limits of 300 ms and 1 s used against it, so those probes
      // run into their time-out.
      slow.hold(10s);
      res.status = 200;
    });
    slow.start();
    dead_url = fmt::format("http://127.0.0.1:{}", testing::closed_port());
  }

  ConfigReader reader() {
    // Returns a copy made under the mutex, since probes call the reader from several threads at
    // once.
    return [this] {
      std::lock_guard lock(mutex);
      return config;
    };
  }
  void set_connections(std::vector<model::RemoteConnection> connections) {
    std::lock_guard lock(mutex);
    config.connections = std::move(connections);
  }
  void cycle(std::int64_t at) {
    // No crew is passed, so each call builds one and ends it again. The clock returns `at`, which
    // the records then carry as checked_at.
    run_health_cycle(reader(), tx, *table, options, [at] { return at; });
  }
  std::vector<events::LocalEvent> drain() {
    std::vector<events::LocalEvent> out;
    // Stops at the first receive that is not a message, so a lag report would end the draining as
    // well.
    for (auto got = rx.try_recv(); got.status == events::Received::Status::kEvent;
         got = rx.try_recv())
      out.push_back(got.event);
    return out;
  }
  model::ConnectionHealth record(const std::string& id) {
    for (const auto& r : table->records())
      if (r.connection_id == id) return r;
    ADD_FAILURE() << "no record for " << id;
    // Reached only after the failure is noted; the empty record lets the calling test go on to its
    // other checks.
    return {};
  }

  testing::NoProxyEnv no_proxy;
  LoopbackServer up, failing, slow;
  std::string dead_url;
  std::mutex mutex;
  model::ClientConfig config;
  std::shared_ptr<HealthTable> table = HealthTable::create();
  std::pair<events::EventSender, events::EventReceiver> bus = events::event_bus();
  // References into the pair, so moving rx away in a test really takes the receiver out of the
  // bus.
  events::EventSender& tx = bus.first;
  events::EventReceiver& rx = bus.second;
  // The short interval gives many cycles in little time; the 300 ms limit is what a probe of the
  // slow server runs into.
  HealthPingerOptions options{.interval = 50ms, .probe_timeout = 300ms};
};

TEST_F(HealthTest, ProbeOutcomesForHealthyFailingDeadAndSlowServers) {
  // The added slash checks that the base URL is normalised before the route is appended.
  auto ok = test_connection(conn("a", "a", up.url() + "/"), 2s);
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.message, "connected (HTTP 200)");
  EXPECT_TRUE(ok.latency_ms.has_value());

  auto bad = test_connection(conn("b", "b", failing.url()), 2s);
  EXPECT_EQ(bad.message, "server returned HTTP 503");
  EXPECT_FALSE(bad.success);
  EXPECT_TRUE(bad.latency_ms.has_value());

  auto dead = test_connection(conn("c", "c", dead_url), 2s);
  EXPECT_FALSE(dead.success);
  EXPECT_TRUE(dead.message.starts_with("connection failed: ")) << dead.message;
  EXPECT_FALSE(dead.latency_ms.has_value());

  auto late = test_connection(conn("d", "d", slow.url()), 300ms);
  // Compares the whole result: a time-out has no latency, and 300 ms is not a whole number of
  // seconds, so the limit is written in ms.
  EXPECT_EQ(late, (ConnectionTestResult{false, "connection timed out (300ms)", std::nullopt}));
  auto late_s = test_connection(conn("d", "d", slow.url()), 1s);
  EXPECT_EQ(late_s.message, "connection timed out (1s)");
}

TEST_F(HealthTest, ProbeSendsTheKeyItselfOnlyForApiKeyConnections) {
  auto none = conn("n", "n", up.url());
  none.auth_type = model::AuthType::kNone;
  test_connection(conn("a", "a", up.url(), "secret"), 2s);
  // An API key connection without a key still sends its request, just without the header.
  test_connection(conn("b", "b", up.url(), std::nullopt), 2s);
  test_connection(none, 2s);
  auto seen = up.requests();
  // The probes ran one after another, so the requests are in the order of the calls above.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].authorization, "Bearer secret");
  EXPECT_FALSE(seen[1].authorization.has_value());
  EXPECT_FALSE(seen[2].authorization.has_value());
  for (const auto& r : seen) EXPECT_EQ(r.path, "/system/health");
}

TEST_F(HealthTest, FirstCycleRecordsEveryConnectionAndPublishesInNameOrder) {
  // Neither the listed order nor the order of the ids matches the names. Sorted as alpha, mid,
  // omega, zeta, the ids come out as a, f, d, z, so the check below can only pass when sorting by
  // name.
  set_connections({conn("id-z", "zeta", up.url()), conn("id-a", "alpha", up.url() + "//"),
                   conn("id-f", "mid", failing.url()), conn("id-d", "omega", dead_url)});
  cycle(1234);
  auto records = table->records();
  ASSERT_EQ(records.size(), 4u);
  for (const auto& r : records) EXPECT_EQ(r.checked_at, 1234);
  auto events = drain();
  ASSERT_EQ(events.size(), 4u);
  std::vector<std::string> order;
  for (const auto& e : events) {
    EXPECT_EQ(e.event, "connection_health");
    order.push_back(model::json_value_from_bytes(e.data).value()["connection_id"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"id-a", "id-f", "id-d", "id-z"}));

  auto healthy = record("id-a");
  EXPECT_EQ(healthy.status, HealthStatus::kUp);
  EXPECT_FALSE(healthy.message.has_value());
  // The published text must equal the JSON of the stored record, so listeners and readers of the
  // table see the same data.
  EXPECT_EQ(events[0].data, model::to_json_compact(healthy));
  // A missing message is left out of the JSON altogether, not written as null.
  EXPECT_EQ(events[0].data.find("message"), std::string::npos);

  auto failed = record("id-f");
  EXPECT_EQ(failed.status, HealthStatus::kDown);
  EXPECT_EQ(failed.message, "server returned HTTP 503");
  // The latency varies from run to run, so it is taken from the stored record; the doubled braces
  // are literal braces to the formatter.
  EXPECT_EQ(
      events[1].data,
      fmt::format(
          R"({{"connection_id":"id-f","status":"down","latency_ms":{},"message":"server returned HTTP 503","checked_at":1234}})",
          *failed.latency_ms));

  auto dead = record("id-d");
  EXPECT_EQ(dead.status, HealthStatus::kDown);
  EXPECT_TRUE(dead.message->starts_with("connection failed: "));
  EXPECT_EQ(events[2].data.find("latency_ms"), std::string::npos);
}

TEST_F(HealthTest, EventsOnlyOnStatusChangeAndRemovedConnectionsVanishSilently) {
  set_connections({conn("x", "x", dead_url), conn("y", "y", up.url())});
  cycle(1);
  // Both connections are new to the table, so each publishes, whether it is up or down.
  EXPECT_EQ(drain().size(), 2u);

  // Down for another reason (time-out instead of refusal): no new event.
  set_connections({conn("x", "x", slow.url()), conn("y", "y", up.url())});
  cycle(2);
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(record("x").message->starts_with("connection timed out"));
  // The record is replaced even when its status stays the same and no event goes out.
  EXPECT_EQ(record("y").checked_at, 2);

  // Back up: one event.
  set_connections({conn("x", "x", up.url()), conn("y", "y", up.url())});
  cycle(3);
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].data.find(R"("connection_id":"x","status":"up")"), std::string::npos);

  set_connections({conn("y", "y", up.url())});
  cycle(4);
  EXPECT_TRUE(drain().empty());
  // Only y is left: x was dropped because its id was no longer listed, and that publishes nothing.
  ASSERT_EQ(table->records().size(), 1u);

  set_connections({});
  cycle(5);
  EXPECT_TRUE(table->records().empty());

  // Added again under the same id: starts over and publishes.
  set_connections({conn("y", "y", up.url())});
  cycle(6);
  EXPECT_EQ(drain().size(), 1u);
}

TEST_F(HealthTest, ConnectionRemovedBetweenListingAndProbeIsDownAsNotFound) {
  std::atomic<int> reads = 0;
  ConfigReader vanishing = [&] {
    model::ClientConfig c;
    // The first read lists the connection; the second, made by the probe itself, no longer finds
    // it.
    if (reads++ == 0) c.connections.push_back(conn("gone", "gone", up.url()));
    return c;
  };
  run_health_cycle(vanishing, tx, *table, options, [] { return 9; });
  auto r = record("gone");
  EXPECT_EQ(r.status, HealthStatus::kDown);
  // The first "not found: " comes from the error's own text, the rest from the probe's message.
  EXPECT_EQ(r.message, "not found: connection not found: gone");
  EXPECT_FALSE(r.latency_ms.has_value());
  EXPECT_EQ(drain().size(), 1u);
}

TEST_F(HealthTest, WithoutSubscribersTheTableIsStillUpdated) {
  { auto drop = std::move(rx); }
  set_connections({conn("a", "a", up.url())});
  // With the receiver gone, the send hands its message back. That result is ignored, and the
  // record was stored before the send.
  cycle(1);
  EXPECT_EQ(record("a").status, HealthStatus::kUp);
}

TEST_F(HealthTest, PingerProbesOnScheduleUntilStopped) {
  set_connections({conn("a", "a", up.url())});
  {
    auto pinger = spawn_health_pinger(reader(), tx, table, options);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls with a deadline, so a pinger that makes no progress fails the check below and does not
    // hang the test.
    while (up.count("/system/health") < 3 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
  }  // stops the pinger
  // Counted once the handle is destroyed, which has joined the pinger's thread, so the number can
  // no longer grow.
  auto probes = up.count("/system/health");
  EXPECT_GE(probes, 3u);
  EXPECT_EQ(record("a").status, HealthStatus::kUp);
  EXPECT_EQ(drain().size(), 1u);  // the first record only; later cycles did not change it
  // Three intervals of 50 ms, enough for further probes to show if the pinger were still running.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(up.count("/system/health"), probes);  // nothing after the stop
}

TEST_F(HealthTest, TheProbesOfACycleRunAtOnceOnThreadsKeptForTheNextCycles) {
  // Each of these servers answers 200 only once the other has its request too: probes made one
  // after the other would find the first server down.
  std::mutex arrived_mutex;
  std::condition_variable arrived_cv;
  int arrived = 0;
  auto meet = [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(arrived_mutex);
    // Requests pair up by number: 0 and 1 form round 0 and wait for two arrivals, 2 and 3 form
    // round 1 and wait for four. Cycles do not overlap, so a pair belongs to one cycle.
    const int round = arrived++ / 2;
    arrived_cv.notify_all();
    const bool met = arrived_cv.wait_for(lock, 5s, [&] { return arrived >= 2 * (round + 1); });
    res.status = met ? 200 : 503;
  };
  LoopbackServer first, second;
  first.http().Get("/system/health", meet);
  second.http().Get("/system/health", meet);
  first.start();
  second.start();
  // Every probe reads the configuration on the thread it runs on.
  std::mutex tids_mutex;
  std::set<pid_t> tids;
  ConfigReader noting = [&] {
    {
      std::lock_guard lock(tids_mutex);
      tids.insert(::gettid());
    }
    model::ClientConfig c;
    c.connections = {conn("p", "p", first.url()), conn("q", "q", second.url())};
    return c;
  };
  // The limit is above the servers' 5 s wait, so probes that never meet are seen as a 503 and not
  // as a time-out.
  HealthPingerOptions quick{.interval = 20ms, .probe_timeout = 10s};
  {
    auto pinger = spawn_health_pinger(noting, tx, table, quick);
    // A fourth request at each server means that three cycles have already ended, so both records
    // exist and the threads had cycles in which to be reused.
    ASSERT_TRUE(test_support::eventually(
        [&] { return first.count("/system/health") >= 4 && second.count("/system/health") >= 4; }));
  }
  EXPECT_EQ(record("p").status, HealthStatus::kUp) << record("p").message.value_or("");
  EXPECT_EQ(record("q").status, HealthStatus::kUp) << record("q").message.value_or("");
  // The pinger's own thread (listing, first probe) and one kept for the second probe.
  std::lock_guard lock(tids_mutex);
  // Fresh threads for each cycle would normally have added more thread ids over these cycles.
  EXPECT_EQ(tids.size(), 2u);
}

TEST_F(HealthTest, PingerReadsTheConnectionsThroughTheConfigurationStore) {
  // The process id in the name keeps test processes running at the same time apart; a leftover
  // directory is removed before use.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("zelkon-health-{}", ::getpid());
  std::filesystem::remove_all(dir);
  auto store = config::ConfigStore::load(dir / "config.yaml");
  ASSERT_TRUE(store.has_value()) << store.error().text();
  ASSERT_TRUE((*store)
                  ->update([&](model::ClientConfig& c) {
                    c.connections.push_back(conn("via-store", "s", up.url()));
                  })
                  .has_value());
  // The first dereference opens the load result, the second the shared pointer to the store.
  EXPECT_EQ(probe_connection(**store, "via-store").outcome->message, "connected (HTTP 200)");
  EXPECT_EQ(probe_connection(**store, "nope").outcome.error().text(),
            "not found: connection not found: nope");
  {
    auto pinger = spawn_health_pinger(*store, tx, table, options);
    // An event is sent after its record is stored, so once one has arrived the record below is
    // there.
    ASSERT_TRUE(test_support::eventually([&] { return !drain().empty(); }));
  }
  EXPECT_EQ(record("via-store").status, HealthStatus::kUp);
  std::filesystem::remove_all(dir);
}

TEST_F(HealthTest, StoppingThePingerCancelsAProbeInFlight) {
  set_connections({conn("s", "s", slow.url())});
  // Probe limit, interval and the server's hold are each 10 s, so finishing within 5 s is possible
  // only if the cancellation ends the request.
  HealthPingerOptions long_probe{.interval = 10s, .probe_timeout = 10s};
  auto started = std::chrono::steady_clock::now();
  {
    auto pinger = spawn_health_pinger(reader(), tx, table, long_probe);
    // Waits until the server has the request, so that the stop really meets a probe in flight.
    ASSERT_TRUE(test_support::eventually([&] { return !slow.requests().empty(); }));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(table->records().empty());  // a cancelled cycle records nothing
}

}  // namespace
}  // namespace zelkon::health
