// A fleet of clients against one service, on a simulated clock: each client
// runs the library's own pacing policy (service/memory/pacing.h) and checks in on
// its interval; the service has a fixed capacity per second, refuses what
// is beyond it with 503 and Retry-After, and is down (connections refused)
// for a while. No sockets: seconds of real time for hours of simulated time.
//
//   appcheck-fleet-sim [--clients N] [--interval S] [--down-at S] [--down-for S]
//                      [--after S] [--capacity X] [--retry-after S]
//                      [--base-ms MS] [--cap-ms MS] [--seed N] [--bin S]
//                      [--jitter on|off] [--csv FILE]
//
// Prints the figures (steady rate, peak after recovery as a ratio of it,
// time until every client that failed has verified again, requests refused)
// as key=value lines; --csv writes the request rate per bin for the plot.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "service/memory/pacing.h"

namespace {

using appcheck::pacing::Millis;
namespace pacing = appcheck::pacing;

constexpr Millis kSecond = 1000;

struct Options {
    long clients = 100000;
    Millis interval = 300 * kSecond;   // each client's check-in interval
    Millis downAt = 1800 * kSecond;    // the outage starts
    Millis downFor = 600 * kSecond;    // and lasts
    Millis after = 1800 * kSecond;     // simulated time after recovery
    double capacity = 2.0;             // answers per second, in units of the steady rate
    Millis retryAfter = 30 * kSecond;  // what the service asks of those it refuses
    pacing::Settings policy;           // the library's defaults unless given
    unsigned long long seed = 1;
    Millis bin = 10 * kSecond;
    std::string csv;
};

struct Client {
    pacing::State state;
    Millis lastSuccess = -1;  // the kept answer's time; -1: none yet
    bool failedSinceDown = false;
};

struct Event {
    Millis at;
    std::uint32_t client;
    bool operator>(const Event& other) const { return at > other.at || (at == other.at && client > other.client); }
};

struct Bin {
    long requests = 0;  // every contact the service saw
    long served = 0;
    long refused = 0;  // over capacity, or while down
};

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        const double number = std::strtod(value, nullptr);
        if (name == "--clients")
            options.clients = static_cast<long>(number);
        else if (name == "--interval")
            options.interval = static_cast<Millis>(number * kSecond);
        else if (name == "--down-at")
            options.downAt = static_cast<Millis>(number * kSecond);
        else if (name == "--down-for")
            options.downFor = static_cast<Millis>(number * kSecond);
        else if (name == "--after")
            options.after = static_cast<Millis>(number * kSecond);
        else if (name == "--capacity")
            options.capacity = number;
        else if (name == "--retry-after")
            options.retryAfter = static_cast<Millis>(number * kSecond);
        else if (name == "--base-ms")
            options.policy.backoffBase = static_cast<Millis>(number);
        else if (name == "--cap-ms")
            options.policy.backoffCap = static_cast<Millis>(number);
        else if (name == "--seed")
            options.seed = static_cast<unsigned long long>(number);
        else if (name == "--bin")
            options.bin = static_cast<Millis>(number * kSecond);
        else if (name == "--jitter")
            options.policy.jitter = std::strcmp(value, "off") != 0;
        else if (name == "--csv")
            options.csv = value;
        else
            return false;
    }
    return argc % 2 == 1 && options.clients > 0 && options.interval > 0 && options.bin > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    // The policy as the library ships it; each client's minimum interval is
    // its check-in interval (it asks on time, never sooner).
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: see the top of bench/fleet_sim.cpp\n");
        return 2;
    }
    options.policy.minInterval = options.interval;
    const Millis recovery = options.downAt + options.downFor;
    const Millis end = recovery + options.after;
    const double steadyPerSecond = static_cast<double>(options.clients) * kSecond / options.interval;
    const long capacityPerSecond = std::max(1L, static_cast<long>(options.capacity * steadyPerSecond));

    std::mt19937_64 random(options.seed);
    const pacing::Random draw = [&random]() { return random(); };
    std::vector<Client> clients(static_cast<std::size_t>(options.clients));
    std::priority_queue<Event, std::vector<Event>, std::greater<>> due;
    // Steady state from the start: each client's first check-in falls
    // anywhere in its first interval.
    std::uniform_int_distribution<Millis> phase(0, options.interval - 1);
    for (std::uint32_t i = 0; i < clients.size(); ++i) due.push(Event{phase(random), i});

    std::vector<Bin> bins(static_cast<std::size_t>(end / options.bin) + 1);
    Millis second = -1;
    long servedThisSecond = 0;
    long refusedDown = 0;
    long refusedOverCapacity = 0;
    long failing = 0;  // clients that failed since the outage began and have not verified since
    Millis lastRecovered = recovery;
    long contacts = 0;

    while (!due.empty() && due.top().at < end) {
        const Event event = due.top();
        due.pop();
        Client& client = clients[event.client];
        const Millis now = event.at;
        const std::optional<Millis> kept =
            client.lastSuccess >= 0 ? std::optional<Millis>(client.lastSuccess) : std::nullopt;
        const pacing::Decision decision = pacing::decide(client.state, options.policy, now, kept);
        if (decision.verdict == pacing::Verdict::UseKept) {
            due.push(Event{client.lastSuccess + options.interval, event.client});
            continue;
        }
        if (decision.verdict == pacing::Verdict::Throttled) {
            due.push(Event{now + decision.wait, event.client});
            continue;
        }

        ++contacts;
        Bin& bin = bins[static_cast<std::size_t>(now / options.bin)];
        ++bin.requests;
        if (now / kSecond != second) {
            second = now / kSecond;
            servedThisSecond = 0;
        }
        const bool down = now >= options.downAt && now < recovery;
        const bool overloaded = !down && servedThisSecond >= capacityPerSecond;
        if (down || overloaded) {
            ++bin.refused;
            (down ? refusedDown : refusedOverCapacity) += 1;
            if (now >= options.downAt && !client.failedSinceDown) {
                client.failedSinceDown = true;
                ++failing;
            }
            // Down: the connection is refused. Overloaded: 503 with Retry-After.
            pacing::recordFailure(client.state, options.policy, now, draw,
                                  overloaded ? std::optional<Millis>(options.retryAfter) : std::nullopt);
            due.push(Event{std::max(client.state.notBefore, now + 1), event.client});
            continue;
        }
        ++servedThisSecond;
        ++bin.served;
        pacing::recordSuccess(client.state);
        client.lastSuccess = now;
        if (client.failedSinceDown) {
            client.failedSinceDown = false;
            --failing;
            if (now >= recovery) lastRecovered = std::max(lastRecovered, now);
        }
        due.push(Event{now + options.interval, event.client});
    }

    // The steady rate: the bins of the half hour before the outage, after
    // the first interval (the start is steady by construction, but the
    // first bins can be partial).
    double steadySum = 0;
    int steadyBins = 0;
    for (Millis t = std::max(options.interval, options.downAt - 1800 * kSecond); t + options.bin <= options.downAt;
         t += options.bin) {
        steadySum += static_cast<double>(bins[static_cast<std::size_t>(t / options.bin)].requests);
        ++steadyBins;
    }
    const double steadyPerBin = steadyBins > 0 ? steadySum / steadyBins : 0;
    long peak = 0;
    for (Millis t = recovery; t + options.bin <= end; t += options.bin) {
        peak = std::max(peak, bins[static_cast<std::size_t>(t / options.bin)].requests);
    }
    const double binSeconds = static_cast<double>(options.bin) / kSecond;

    std::printf("jitter=%s\n", options.policy.jitter ? "on" : "off");
    std::printf("clients=%ld interval_s=%lld down_at_s=%lld down_for_s=%lld capacity_per_s=%ld retry_after_s=%lld\n",
                options.clients, static_cast<long long>(options.interval / kSecond),
                static_cast<long long>(options.downAt / kSecond), static_cast<long long>(options.downFor / kSecond),
                capacityPerSecond, static_cast<long long>(options.retryAfter / kSecond));
    std::printf("backoff_base_ms=%lld backoff_cap_ms=%lld bin_s=%g\n",
                static_cast<long long>(options.policy.backoffBase), static_cast<long long>(options.policy.backoffCap),
                binSeconds);
    std::printf("steady_rate_per_s=%.1f\n", steadyPerBin / binSeconds);
    std::printf("peak_rate_after_recovery_per_s=%.1f\n", static_cast<double>(peak) / binSeconds);
    std::printf("peak_ratio=%.2f\n", steadyPerBin > 0 ? static_cast<double>(peak) / steadyPerBin : 0.0);
    std::printf("all_verified_again_after_s=%s\n",
                failing == 0 ? std::to_string((lastRecovered - recovery) / kSecond).c_str() : "never");
    std::printf("still_failing_at_end=%ld\n", failing);
    std::printf("refused_while_down=%ld\n", refusedDown);
    std::printf("refused_over_capacity=%ld\n", refusedOverCapacity);
    std::printf("contacts=%ld\n", contacts);

    if (!options.csv.empty()) {
        std::ofstream out(options.csv);
        out << "time_s,requests_per_s,served_per_s,refused_per_s\n";
        for (std::size_t i = 0; i < bins.size(); ++i) {
            const double t = static_cast<double>(static_cast<Millis>(i) * options.bin) / kSecond;
            out << t << ',' << bins[i].requests / binSeconds << ',' << bins[i].served / binSeconds << ','
                << bins[i].refused / binSeconds << '\n';
        }
    }
    return 0;
}
