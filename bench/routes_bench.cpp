// Local API route benchmark of the real headless executable: wrk on GET /sync with 200
// relationships, /sync/runner/status, /conflicts with 1,000 records and /sync/{id}/activity,
// each beside GET /status in the same run (requests/s, p99, ratios to /status, the server's CPU
// time per request, each body's size on the wire); and a manual trigger with nothing to do over
// 10,000 files beside the loop's own no-op pass.
//
// Environment: ZELKON_BENCH_WRK_SECONDS (default 5), ZELKON_BENCH_FILES (default 10000).
#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config_store.h"
#include "engine/request_context.h"
#include "engine/storage_engine.h"
#include "engine/store_file.h"
#include "fake_remote.h"
#include "headless_instance.h"
#include "model/config.h"
#include "state/state_store.h"
#include "sync/activity.h"

namespace {

using zelkon::bench::Clock;
using zelkon::bench::command_output;
using zelkon::bench::env_int;
using zelkon::bench::Instance;
using zelkon::bench::median;
using zelkon::bench::Scratch;
namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr double kGoalRatio = 2.0;
constexpr double kGoalTriggerOverhead = 0.10;
// Written to the connection and to every relationship, which is how a relationship finds its
// remote.
constexpr std::string_view kConnectionId = "0c0c0c0c-0000-4000-8000-000000000001";
constexpr std::string_view kTriggerId = "bench-trigger";
// What the desktop window's WebKit view and browsers send: every measured request asks for it.
constexpr std::string_view kAcceptEncoding = "gzip, deflate";

// What one wrk run yields. p99 keeps wrk's own text for printing and p99_ms the same figure for
// ratios; server_us_per_request stays 0 when the request count is not found in the output.
struct WrkFigures {
  double requests_per_second = 0;
  std::string p99;
  double p99_ms = 0;
  double server_us_per_request = 0;
};

// wrk's latency text ("870.00us", "13.52ms", "1.02s") in milliseconds.
double latency_ms(const std::string& text) {
  const double value = std::stod(text);
  // stod has stopped at the unit, so the suffix decides the scale. The two-letter units are tested
  // before the fallback because they too end in "s": "870.00us" gives 0.87, "1.02s" falls through
  // to 1020.
  if (text.ends_with("us")) return value / 1000;
  if (text.ends_with("ms")) return value;
  if (text.ends_with("m")) return value * 60'000;
  return value * 1000;
}

// `server` is the instance's process: its CPU time per request is the route's own cost, which
// the client's share (wrk reading a long answer) and a busy machine do not blur.
std::optional<WrkFigures> run_wrk(int port, const std::string& path, int seconds, pid_t server) {
  // Standard error is merged into the output, so a wrk that is missing or fails leaves its message
  // in the text echoed below.
  const std::string command = fmt::format(
      "wrk -t2 -c16 -d{}s --latency -H 'Accept-Encoding: {}' http://127.0.0.1:{}{} 2>&1", seconds,
      kAcceptEncoding, port, path);
  // The two clock readings enclose the whole run, because command_output returns only once wrk has
  // closed its output. Other work the instance does in that time is counted too.
  const double cpu_before = zelkon::bench::cpu_ms(server);
  const std::string output = command_output(command);
  const double server_cpu_ms = zelkon::bench::cpu_ms(server) - cpu_before;
  const auto rps = output.find("Requests/sec:");
  const auto p99 = output.find(" 99%");
  // wrk prints a "Non-2xx" line when some answers were errors. Such a run is rejected, since fast
  // error answers would pass for a fast route.
  if (rps == std::string::npos || p99 == std::string::npos ||
      output.find("Non-2xx") != std::string::npos) {
    std::fputs(output.c_str(), stderr);
    return std::nullopt;
  }
  WrkFigures figures;
  figures.requests_per_second = std::stod(output.substr(rps + 13));
  // Skips the four characters of " 99%" and the padding after them, then takes the text up to the
  // line's end.
  const auto start = output.find_first_not_of(' ', p99 + 4);
  figures.p99 = output.substr(start, output.find('\n', start) - start);
  figures.p99_ms = latency_ms(figures.p99);
  // The total stands at the start of the line holding " requests in ", so the newline before it
  // marks where to parse. With 400 ms of CPU over 20,000 requests the result is 400 * 1000 / 20000
  // = 20 us.
  const auto requests = output.find(" requests in ");
  const auto line = output.rfind('\n', requests);
  if (requests != std::string::npos && line != std::string::npos)
    figures.server_us_per_request = server_cpu_ms * 1000 / std::stod(output.substr(line + 1));
  return figures;
}

// Every relationship gets the same remote path and, from main, the same local directory; they
// differ in id, name and whether they are enabled.
zelkon::model::SyncRelationship relationship(std::string id, std::string name,
                                             const fs::path& local, bool enabled) {
  zelkon::model::SyncRelationship r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.remote_connection_id = std::string(kConnectionId);
  r.remote_path = "/docs/";
  r.local_path = local.string();
  r.direction = zelkon::model::SyncDirection::kBidirectional;
  r.enabled = enabled;
  return r;
}

// 1,000 conflict records and 60 activity records, written before the client opens the store.
bool seed_state(const fs::path& database) {
  // The store is local to this function, so it is gone by the return, before main starts the
  // instance on the same file.
  auto store = zelkon::state::StateStore::open(database.string());
  if (!store) return false;
  auto& engine = *store->engine();
  const auto context = zelkon::engine::RequestContext::system();
  // Sides as real conflicts have them: digests that share nothing, so the list compresses no
  // better than a user's would.
  std::mt19937_64 random(0x5eed);
  // The generator is captured by reference, so each call moves it on: winner and loser differ, yet
  // the fixed seed gives the same data in every run.
  const auto side_of = [&random](int i) {
    std::string hash;
    // Four words of 16 hex digits make a 64-character digest.
    for (int word = 0; word < 4; ++word) hash += fmt::format("{:016x}", random());
    return Json{{"hash", hash},
                {"virtual_time",
                 1765000000000000000LL + static_cast<long long>(random() % 1000000000000LL)},
                {"node_id", 1 + random() % 4},
                {"size", 100 + random() % 1000000},
                {"content_type", i % 3 == 0 ? Json(nullptr) : Json("text/plain")}};
  };
  for (int i = 0; i < 1000; ++i) {
    const std::string text = Json{
        {"path", fmt::format("/c/{:04}.txt", i)},
        {"conflict_type", "both_modified"},
        {"auto_winner", "remote"},
        {"created_at", 1765000000000LL + i * 7919LL},
        {"winner", side_of(i)},
        {"loser", side_of(i)}}.dump();
    // The record's own path is repeated below the conflicts folder: "/c/0007.txt" is stored at
    // "/.zelkon-conflicts/c/0007.txt/.meta".
    const std::string path = fmt::format("/.zelkon-conflicts/c/{:04}.txt/.meta", i);
    if (!zelkon::engine::store_file(engine, context, path,
                                    zelkon::engine::Bytes(text.begin(), text.end()), std::nullopt))
      return false;
  }
  for (int i = 0; i < 60; ++i) {
    zelkon::sync::SyncOutcome outcome;
    outcome.pull = zelkon::sync::PullStats{};
    auto record = zelkon::sync::full_sync_activity_record("rel-0", "r0", outcome);
    // Records made within the same clock tick would otherwise share a timestamp; the offset
    // spreads them.
    record.timestamp += i;
    if (!zelkon::sync::put_sync_activity(*store, record)) return false;
  }
  return true;
}

// Waits for the loop's next "full_sync" record newer than `after` and gives its duration.
std::optional<std::uint64_t> next_loop_pass(httplib::Client& http, std::int64_t& after) {
  // Polls until a match or the ten-minute limit; a failed request or another status just leads to
  // the next try.
  for (auto until = Clock::now() + std::chrono::minutes(10); Clock::now() < until;) {
    auto answer = http.Get(fmt::format("/api/v1/sync/{}/activity", kTriggerId));
    if (answer && answer->status == 200) {
      for (const auto& record : Json::parse(answer->body)) {
        if (record["timestamp"].get<std::int64_t>() > after &&
            record["event_type"] == "full_sync") {
          // Moving the caller's mark forward makes the next call wait for a later pass instead of
          // returning this one again.
          after = record["timestamp"];
          return record["duration_ms"].get<std::uint64_t>();
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// The body's size as sent to a client that accepts gzip, and its plain size.
struct BodySizes {
  std::size_t wire = 0;
  std::size_t plain = 0;
};

// Asks for the same path twice, once with compression allowed and once without. A request that
// gets no answer leaves its size at 0.
BodySizes body_sizes(int port, const std::string& path) {
  httplib::Client http("127.0.0.1", port);
  // Otherwise the client would unpack the body and its length would be the plain size in both
  // cases.
  http.set_decompress(false);
  BodySizes sizes;
  if (auto coded = http.Get(path, {{"Accept-Encoding", std::string(kAcceptEncoding)}}))
    sizes.wire = coded->body.size();
  if (auto plain = http.Get(path, {{"Accept-Encoding", "identity"}}))
    sizes.plain = plain->body.size();
  return sizes;
}

}  // namespace

int main() {
  // env_int turns text that is not a number into 0, so both settings are raised to at least 1.
  const int wrk_seconds = std::max(1, env_int("ZELKON_BENCH_WRK_SECONDS", 5));
  const int files = std::max(1, env_int("ZELKON_BENCH_FILES", 10000));
  Scratch scratch("routes");
  const fs::path local = scratch.root() / "local";
  fs::create_directories(local);
  fs::create_directories(scratch.root() / "remote" / "docs");
  // Spreads the files over 100 directories by the last two digits of their number: file 1234
  // becomes d34/f01234.txt.
  for (int d = 0; d < 100; ++d) fs::create_directories(local / fmt::format("d{:02}", d));
  for (int i = 0; i < files; ++i)
    std::ofstream(local / fmt::format("d{:02}", i % 100) / fmt::format("f{:05}.txt", i))
        << "file " << i << "\n";

  zelkon::fake_remote::Options options;
  options.root = scratch.root() / "remote";
  // Started before the configuration is written, because the connection needs its base URL.
  auto remote = zelkon::fake_remote::FakeRemote::start(options);
  if (!remote) {
    fmt::print(stderr, "routes_bench: stand-in server: {}\n", remote.error());
    return 1;
  }
  zelkon::model::ClientConfig config;
  zelkon::model::RemoteConnection connection;
  connection.id = std::string(kConnectionId);
  connection.name = "stand-in";
  connection.url = (*remote)->base_url();
  config.connections.push_back(connection);
  for (int i = 0; i < 199; ++i)
    config.relationships.push_back(
        relationship(fmt::format("rel-{}", i), fmt::format("r{}", i), local, false));
  config.relationships.push_back(relationship(std::string(kTriggerId), "bench", local, true));
  // A short interval lets the loop's idle passes follow each other quickly, so collecting four of
  // them takes little waiting.
  config.settings.sync_interval_seconds = 1;
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the instance reads it.
  std::ofstream(scratch.root() / "config.yaml") << zelkon::config::config_to_yaml(config);
  if (!seed_state(scratch.root() / "state.zelkon")) {
    std::fputs("routes_bench: seeding the state database failed\n", stderr);
    return 1;
  }

  // Declared after the scratch directory and the remote, so it is destroyed before them: the
  // process is ended and waited for while its files and its server still exist.
  Instance instance(scratch);
  auto listening = instance.wait_until_listening();
  if (!listening) {
    std::fputs("routes_bench: the instance did not start\n", stderr);
    return 1;
  }
  const std::string& address = listening->second;
  // The instance is started with port 0 and the system picks one, so the number comes from the
  // announced address: everything after the last colon.
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(std::chrono::minutes(10));

  // The loop's first pass uploads everything; the next ones have nothing to do.
  std::int64_t after = 0;
  std::vector<double> loop_ms;
  for (int i = 0; i < 4; ++i) {
    auto pass = next_loop_pass(http, after);
    if (!pass) {
      std::fputs("routes_bench: the loop reported no pass\n", stderr);
      return 1;
    }
    // Pass 0 is the upload and is left out, which leaves three samples for the median.
    if (i > 0) loop_ms.push_back(static_cast<double>(*pass));
  }
  // Sent once the loop's samples are in, as next_loop_pass depends on a running loop, and before
  // the triggers, so that they are not timed against its passes.
  http.Post(fmt::format("/api/v1/sync/{}/stop", kTriggerId));
  std::vector<double> trigger_wall_ms, trigger_pass_ms;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    auto answer = http.Post(fmt::format("/api/v1/sync/{}/trigger", kTriggerId));
    // Wall time covers the whole HTTP exchange, while the durations in the answer cover only pull
    // and push; the gap between the two is the trigger's overhead around the passes.
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!answer || answer->status != 200) {
      std::fputs("routes_bench: trigger failed\n", stderr);
      return 1;
    }
    const Json body = Json::parse(answer->body);
    trigger_wall_ms.push_back(wall);
    trigger_pass_ms.push_back(body["pull"]["duration_ms"].get<double>() +
                              body["push"]["duration_ms"].get<double>());
  }
  const double loop = median(loop_ms), wall = median(trigger_wall_ms);
  // The comparison uses wall time: a loop median of 200 ms and a trigger median of 210 ms print as
  // +5.0 %.
  fmt::print(
      "no-op pass over {} files: loop's own pass median {:.0f} ms; trigger median {:.0f} ms "
      "wall ({:.0f} ms in the passes), {:+.1f} % against the loop (goal: within {:.0f} %)\n",
      files, loop, wall, median(trigger_pass_ms), (wall / loop - 1) * 100,
      kGoalTriggerOverhead * 100);

  const std::string routes[] = {"/api/v1/sync", "/api/v1/sync/runner/status", "/api/v1/conflicts",
                                "/api/v1/sync/rel-0/activity"};
  // Labels matched to the routes by index. They are fixed text, not taken from the answers, so a
  // change to the seeded data needs a change here.
  const char* what[] = {"200 relationships", "200 rows", "1,000 records", "50 records"};
  for (std::size_t i = 0; i < std::size(routes); ++i) {
    // The status route is measured again for each route instead of once, so both halves of a ratio
    // come from neighbouring runs. That makes eight wrk runs in all.
    auto status = run_wrk(port, "/api/v1/status", wrk_seconds, instance.pid());
    auto route = run_wrk(port, routes[i], wrk_seconds, instance.pid());
    if (!status || !route) {
      fmt::print(stderr, "routes_bench: wrk failed on {}\n", routes[i]);
      return 1;
    }
    // Fetched after both runs, so these requests do not count towards the CPU figures.
    const BodySizes route_body = body_sizes(port, routes[i]);
    const BodySizes status_body = body_sizes(port, "/api/v1/status");
    // The throughput ratio divides status by route and the p99 ratio route by status, so in both a
    // larger number means a slower route: 20,000 req/s against 10,000 prints 2.00x.
    fmt::print(
        "GET {} ({}): {:.0f} req/s, p99 {}; /status {:.0f} req/s, p99 {}; ratio {:.2f}x, "
        "p99 ratio {:.2f}x (goal: both within {:.0f}x); server CPU {:.0f} us/request "
        "(/status {:.0f}); body {} bytes on the wire ({} plain; /status {} of {})\n",
        routes[i], what[i], route->requests_per_second, route->p99, status->requests_per_second,
        status->p99, status->requests_per_second / route->requests_per_second,
        route->p99_ms / status->p99_ms, kGoalRatio, route->server_us_per_request,
        status->server_us_per_request, route_body.wire, route_body.plain, status_body.wire,
        status_body.plain);
  }
  return 0;
}
