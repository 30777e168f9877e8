// A fleet of clients against one service, on a simulated clock. Each client
// runs the library's own decision code (service/memory/pacing.h: decide
// before a call, consequenceOf and apply after it, from the answer's status
// and its Retry-After text), checks in with two requests (the version, then
// the announcement) and keeps a verified answer for its interval. The
// service answers a fixed number of requests per second and refuses the rest
// with 503 and Retry-After; each scenario adds its storm. No sockets: seconds
// of real time for hours of simulated time.
//
//   appcheck-fleet-sim --scenario NAME [--jitter on|off] [--clients N]
//                      [--seed N] [--bin S] [--csv FILE]
//   appcheck-fleet-sim --list
//
// Prints the figures as key=value lines (see report() below); --csv writes
// the request rate per bin for the plot.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "service/memory/pacing.h"

namespace {

using appcheck::pacing::Millis;
namespace pacing = appcheck::pacing;

constexpr Millis kSecond = 1000;
constexpr Millis kMinute = 60 * kSecond;
constexpr Millis kNever = std::numeric_limits<Millis>::max();

// The storm a fleet meets. Times from the start of the run.
struct Scenario {
    const char* name;
    const char* title;
    Millis interval = 5 * kMinute;  // each client's check-in interval
    double appSpread = 0;           // each interval drawn from interval * (1 +- appSpread)
    bool launch = false;            // every client starts within launchWindow, nothing kept
    Millis launchWindow = 10 * kSecond;
    Millis stormAt = 30 * kMinute;  // the service is down, or browns out, from here
    Millis stormFor = 10 * kMinute;
    bool brownout = false;        // answers at the client's timeout instead of refused connections
    Millis after = 30 * kMinute;  // simulated time after recovery
    double capacity = 2.0;        // answers per second, in units of the steady rate
    double clockOff = 0;          // share of clients whose clock is an hour off
};

const Scenario kScenarios[] = {
    {"outage", "10-minute outage"},
    {"launch", "synchronised launch", 5 * kMinute, 0, true, 10 * kSecond, 0, 0, false, 60 * kMinute},
    {"launch-spread", "synchronised launch, app interval 5 min +- 10%", 5 * kMinute, 0.1, true, 10 * kSecond, 0, 0,
     false, 60 * kMinute},
    {"capacity-1.2", "capacity 1.2 x steady", 5 * kMinute, 0, false, 0, 30 * kMinute, 10 * kMinute, false, 30 * kMinute,
     1.2},
    {"outage-hour", "hour-long outage", 5 * kMinute, 0, false, 0, 30 * kMinute, 60 * kMinute},
    {"brownout", "brownout behind a load balancer", 5 * kMinute, 0, false, 0, 30 * kMinute, 10 * kMinute, true},
    {"clock-off", "1% of clocks an hour off", 5 * kMinute, 0, false, 0, 30 * kMinute, 10 * kMinute, false, 30 * kMinute,
     2.0, 0.01},
    {"app-exact", "app interval, exactly 5 min", 5 * kMinute, 0, false, 0, 30 * kMinute, 10 * kMinute, false,
     120 * kMinute},
    {"app-spread", "app interval, 5 min +- 10%", 5 * kMinute, 0.1, false, 0, 30 * kMinute, 10 * kMinute, false,
     120 * kMinute},
};

// The service's side, fixed for every scenario.
constexpr std::string_view kRetryAfter = "5";    // what it asks of those beyond its capacity
constexpr Millis kClientTimeout = 30 * kSecond;  // the library's default
// The load balancer in front holds at most this many connections to a
// browning-out service (about 15 s of the steady rate); beyond them it
// answers 503 at once, without Retry-After.
constexpr long kHeldConnections = 10000;

struct Options {
    const Scenario* scenario = nullptr;
    long clients = 100000;
    unsigned long long seed = 1;
    Millis bin = 10 * kSecond;
    bool jitter = true;
    std::string csv;
};

enum Query : std::uint8_t { Version, Announcement };

struct Client {
    pacing::State state;
    Millis kept[2] = {-1, -1};      // the kept answers' times (the service's); -1: none
    Millis skew = 0;                // this client's clock, ahead of the service's
    Millis failedAt[2] = {-1, -1};  // each query's last failure since the storm began
    bool failing = false;           // failed since the storm began, not yet verified since
    bool recovered = false;         // verified again after the storm: counted once
    Millis lastContact = -1;
    bool staleBefore = false;  // the last contact got a Stale answer
};

enum class EventKind : std::uint8_t { CheckIn, TimedOut };

struct Event {
    Millis at;
    std::uint32_t client;
    EventKind kind;
    Query query;
    bool operator>(const Event& other) const { return at > other.at || (at == other.at && client > other.client); }
};

struct Bin {
    long requests = 0;  // every request the service (or the load balancer) saw
    long refused = 0;   // every one not answered: refused, over capacity, 503, timed out
};

// What the service does with one request.
enum class Reply { Verified, Stale, ConnectionRefused, OverCapacity, LoadBalancer503, Held };

pacing::CallReport reportOf(Reply reply) {
    using appcheck::Outcome;
    using appcheck::Step;
    using appcheck::TransportKind;
    // What the client's own code reads of a call: outcome, how far the
    // checks went, whether an answer came, the failure kind, the status and
    // the Retry-After text.
    const auto call = [](Outcome outcome, Step reached, bool answered, TransportKind failure, int status,
                         std::optional<std::string_view> retryAfter = std::nullopt) {
        return pacing::CallReport{outcome, reached, answered, failure, status, retryAfter, std::nullopt};
    };
    switch (reply) {
        case Reply::Verified: return call(Outcome::Verified, Step::ClockMatched, true, TransportKind::None, 200);
        case Reply::Stale: return call(Outcome::Stale, Step::NonceMatched, true, TransportKind::None, 200);
        case Reply::ConnectionRefused:
            return call(Outcome::RequestFailed, Step::None, false, TransportKind::Refused, 0);
        case Reply::OverCapacity:
            return call(Outcome::RequestFailed, Step::None, true, TransportKind::None, 503, kRetryAfter);
        case Reply::LoadBalancer503: return call(Outcome::RequestFailed, Step::None, true, TransportKind::None, 503);
        case Reply::Held: return call(Outcome::RequestFailed, Step::None, false, TransportKind::Timeout, 0);
    }
    return pacing::CallReport{};
}

class Fleet {
public:
    Fleet(const Options& options)
        : options_(options),
          scenario_(*options.scenario),
          random_(options.seed),
          clients_(static_cast<std::size_t>(options.clients)) {
        policy_.jitter = options.jitter;
        // Each client's minimum interval is the shortest interval of its app:
        // it asks on time, never sooner.
        policy_.minInterval = static_cast<Millis>(static_cast<double>(scenario_.interval) * (1 - scenario_.appSpread));
        recovery_ = scenario_.launch ? 0 : scenario_.stormAt + scenario_.stormFor;
        end_ = (scenario_.launch ? scenario_.launchWindow : recovery_) + scenario_.after;
        steadyPerSecond_ =
            2.0 * static_cast<double>(options.clients) * kSecond / static_cast<double>(scenario_.interval);
        capacityPerSecond_ = std::max(1L, std::lround(scenario_.capacity * steadyPerSecond_));
        bins_.resize(static_cast<std::size_t>(end_ / options.bin) + 1);

        std::uniform_real_distribution<double> share(0, 1);
        const Millis firstWithin = scenario_.launch ? scenario_.launchWindow : scenario_.interval;
        std::uniform_int_distribution<Millis> start(0, firstWithin - 1);
        for (std::uint32_t i = 0; i < clients_.size(); ++i) {
            Client& client = clients_[i];
            if (share(random_) < scenario_.clockOff) {
                client.skew = (i % 2 == 0 ? 1 : -1) * 60 * kMinute;
                ++clocksOff_;
            }
            // Launch: nothing kept, every client to be verified.
            if (scenario_.launch && client.skew == 0) client.failing = true;
            due_.push(Event{start(random_), i, EventKind::CheckIn, Version});
        }
        if (scenario_.launch) failing_ = options.clients - clocksOff_;
    }

    void run() {
        const pacing::Random draw = [this]() { return random_(); };
        draw_ = &draw;
        while (!due_.empty() && due_.top().at < end_) {
            const Event event = due_.top();
            due_.pop();
            if (event.kind == EventKind::TimedOut) {
                --held_;
                resolve(event.client, event.at - kClientTimeout, event.at, event.query, Reply::Held);
            } else {
                step(event.client, event.at, Version);
            }
        }
    }

    void report() const;
    void writeCsv(const std::string& path) const;

private:
    bool down(Millis now) const {
        return !scenario_.launch && !scenario_.brownout && now >= scenario_.stormAt && now < recovery_;
    }
    bool browningOut(Millis now) const {
        return !scenario_.launch && scenario_.brownout && now >= scenario_.stormAt && now < recovery_;
    }
    bool inStorm(Millis now) const { return !scenario_.launch && now >= scenario_.stormAt; }

    Millis nextInterval() {
        if (scenario_.appSpread <= 0) return scenario_.interval;
        std::uniform_real_distribution<double> factor(1 - scenario_.appSpread, 1 + scenario_.appSpread);
        return static_cast<Millis>(static_cast<double>(scenario_.interval) * factor(random_));
    }

    // One query of a check-in at now, on the service's clock.
    void step(std::uint32_t index, Millis now, Query query) {
        Client& client = clients_[index];
        const Millis local = now + client.skew;
        const Millis kept = client.kept[query];
        const pacing::Decision decision =
            pacing::decide(client.state, policy_, local, kept >= 0 ? std::optional<Millis>(kept) : std::nullopt);
        if (decision.verdict != pacing::Verdict::Contact) {
            next(index, now, query);
            return;
        }
        const Reply reply = send(client, now);
        if (reply == Reply::Held) {
            due_.push(Event{now + kClientTimeout, index, EventKind::TimedOut, query});
            return;
        }
        resolve(index, now, now, query, reply);
    }

    Reply send(Client& client, Millis now) {
        Bin& bin = bins_[static_cast<std::size_t>(now / options_.bin)];
        ++bin.requests;
        ++requests_;
        if (client.skew != 0) {
            if (client.staleBefore && client.lastContact >= 0) {
                minGapAfterStale_ = std::min(minGapAfterStale_, now - client.lastContact);
            }
            client.lastContact = now;
            ++clockOffContacts_;
        }
        if (down(now)) {
            ++bin.refused;
            ++refused_;
            return Reply::ConnectionRefused;
        }
        if (browningOut(now)) {
            ++bin.refused;
            ++refused_;
            if (held_ < kHeldConnections) {
                ++held_;
                return Reply::Held;
            }
            return Reply::LoadBalancer503;
        }
        if (now / kSecond != second_) {
            second_ = now / kSecond;
            servedThisSecond_ = 0;
        }
        if (servedThisSecond_ >= capacityPerSecond_) {
            ++bin.refused;
            ++refused_;
            return Reply::OverCapacity;
        }
        ++servedThisSecond_;
        return client.skew != 0 ? Reply::Stale : Reply::Verified;
    }

    // The answer (or the timeout) at now of a request sent at sent.
    void resolve(std::uint32_t index, Millis sent, Millis now, Query query, Reply reply) {
        Client& client = clients_[index];
        const Millis local = now + client.skew;
        pacing::CallReport call = reportOf(reply);
        call.started = sent + client.skew;
        const pacing::Consequence consequence = pacing::consequenceOf(call, local);
        pacing::apply(client.state, policy_, consequence, local, *draw_);
        client.staleBefore = reply == Reply::Stale;
        if (reply == Reply::Verified) {
            client.kept[query] = now;
        } else if (client.skew == 0 && inStorm(now) && !client.recovered && reply != Reply::Stale) {
            if (!client.failing) ++failing_;
            client.failing = true;
            client.failedAt[query] = now;
        }
        // Verified again: each query answered since the storm began and since
        // its own last failure.
        const auto answered = [&](Query q) {
            return client.kept[q] >= scenario_.stormAt && client.kept[q] > client.failedAt[q];
        };
        if (client.failing && answered(Version) && answered(Announcement)) {
            client.failing = false;
            client.recovered = true;
            --failing_;
            recovered_.push_back(now - recovery_);
        }
        next(index, now, query);
    }

    // After one query: the announcement follows the version; after both, the
    // next check-in is due at the app's interval, or, when a call was not
    // answered or the pace holds one back, as soon as the pace allows (at
    // least a second later): the worst case for the service.
    void next(std::uint32_t index, Millis now, Query query) {
        if (query == Version) {
            step(index, now, Announcement);
            return;
        }
        Client& client = clients_[index];
        const Millis local = now + client.skew;
        const bool fresh = client.kept[Version] >= 0 && client.kept[Announcement] >= 0 &&
                           now - std::min(client.kept[Version], client.kept[Announcement]) < policy_.minInterval;
        Millis at = 0;
        if (fresh && client.state.notBefore <= local) {
            at = std::min(client.kept[Version], client.kept[Announcement]) + nextInterval();
        } else {
            at = std::max(client.state.notBefore - client.skew, now + kSecond);
        }
        due_.push(Event{std::max(at, now + 1), index, EventKind::CheckIn, Version});
    }

    const Options& options_;
    const Scenario& scenario_;
    pacing::Policy policy_;
    std::mt19937_64 random_;
    const pacing::Random* draw_ = nullptr;
    std::vector<Client> clients_;
    std::priority_queue<Event, std::vector<Event>, std::greater<>> due_;
    std::vector<Bin> bins_;
    Millis recovery_ = 0;
    Millis end_ = 0;
    double steadyPerSecond_ = 0;
    long capacityPerSecond_ = 0;
    long clocksOff_ = 0;
    Millis second_ = -1;
    long servedThisSecond_ = 0;
    long held_ = 0;
    long requests_ = 0;
    long refused_ = 0;
    long failing_ = 0;  // clients (clock right) that failed and are not verified since
    std::vector<Millis> recovered_;
    long clockOffContacts_ = 0;
    Millis minGapAfterStale_ = kNever;
};

void Fleet::report() const {
    const double binSeconds = static_cast<double>(options_.bin) / kSecond;
    const double steadyPerBin = steadyPerSecond_ * binSeconds;
    // The peak after recovery: after a launch, from the end of its window
    // (those first calls are never held back).
    const Millis peakFrom = scenario_.launch ? scenario_.launchWindow : recovery_;
    long peak = 0;
    for (Millis t = peakFrom; t + options_.bin <= end_; t += options_.bin) {
        peak = std::max(peak, bins_[static_cast<std::size_t>(t / options_.bin)].requests);
    }
    long stormRequests = 0;
    long stormPeak = 0;
    if (!scenario_.launch) {
        for (Millis t = scenario_.stormAt; t + options_.bin <= recovery_; t += options_.bin) {
            const long requests = bins_[static_cast<std::size_t>(t / options_.bin)].requests;
            stormRequests += requests;
            stormPeak = std::max(stormPeak, requests);
        }
    }
    std::vector<Millis> times = recovered_;
    std::sort(times.begin(), times.end());
    const auto total = static_cast<long>(times.size()) + failing_;
    const auto quantile = [&](double share) -> Millis {
        const auto rank = static_cast<long>(std::ceil(share * static_cast<double>(total)));
        if (rank == 0) return 0;
        if (rank > static_cast<long>(times.size())) return kNever;
        return times[static_cast<std::size_t>(rank - 1)];
    };
    const auto seconds = [](Millis t) { return t == kNever ? std::string("never") : std::to_string(t / kSecond); };
    // The time the service's capacity needs to answer both queries of every
    // client, those whose clock is off included (it answers them too).
    const double capacityNeeds = 2.0 * static_cast<double>(options_.clients) / static_cast<double>(capacityPerSecond_);

    std::printf("scenario=%s\n", scenario_.name);
    std::printf("title=%s\n", scenario_.title);
    std::printf("jitter=%s\n", options_.jitter ? "on" : "off");
    std::printf("clients=%ld interval_s=%lld app_spread=%g clocks_off=%ld\n", options_.clients,
                static_cast<long long>(scenario_.interval / kSecond), scenario_.appSpread, clocksOff_);
    std::printf(
        "storm=%s storm_at_s=%lld storm_for_s=%lld recovery_s=%lld peak_from_s=%lld end_s=%lld\n",
        scenario_.launch     ? "launch"
        : scenario_.brownout ? "brownout"
                             : "down",
        static_cast<long long>(scenario_.stormAt / kSecond),
        static_cast<long long>(scenario_.launch ? scenario_.launchWindow / kSecond : scenario_.stormFor / kSecond),
        static_cast<long long>(recovery_ / kSecond), static_cast<long long>(peakFrom / kSecond),
        static_cast<long long>(end_ / kSecond));
    std::printf("capacity_per_s=%ld retry_after=%.*s held_connections=%ld client_timeout_s=%lld\n", capacityPerSecond_,
                static_cast<int>(kRetryAfter.size()), kRetryAfter.data(), kHeldConnections,
                static_cast<long long>(kClientTimeout / kSecond));
    std::printf("backoff_base_ms=%lld backoff_cap_ms=%lld min_interval_ms=%lld bin_s=%g\n",
                static_cast<long long>(policy_.backoffBase), static_cast<long long>(policy_.backoffCap),
                static_cast<long long>(policy_.minInterval), binSeconds);
    std::printf("steady_rate_per_s=%.1f\n", steadyPerSecond_);
    std::printf("peak_rate_after_recovery_per_s=%.1f\n", static_cast<double>(peak) / binSeconds);
    std::printf("peak_ratio=%.3f\n", static_cast<double>(peak) / steadyPerBin);
    if (!scenario_.launch) {
        const double stormSeconds = static_cast<double>(recovery_ - scenario_.stormAt) / kSecond;
        std::printf("storm_rate_ratio=%.3f\n", static_cast<double>(stormRequests) / stormSeconds / steadyPerSecond_);
        std::printf("storm_peak_ratio=%.3f\n", static_cast<double>(stormPeak) / steadyPerBin);
    }
    std::printf("to_verify=%ld\n", total);
    std::printf("capacity_needs_s=%.1f\n", capacityNeeds);
    std::printf("verified_half_s=%s\n", seconds(quantile(0.5)).c_str());
    std::printf("verified_99_s=%s\n", seconds(quantile(0.99)).c_str());
    std::printf("verified_999_s=%s\n", seconds(quantile(0.999)).c_str());
    std::printf("verified_all_s=%s\n", seconds(failing_ == 0 && total > 0 ? times.back() : kNever).c_str());
    std::printf("still_failing_at_end=%ld\n", failing_);
    std::printf("requests=%ld\n", requests_);
    std::printf("refused=%ld\n", refused_);
    if (clocksOff_ > 0) {
        std::printf("clock_off_contacts=%ld\n", clockOffContacts_);
        std::printf("clock_off_min_gap_ms=%lld\n", static_cast<long long>(minGapAfterStale_));
        std::printf("backoff_shortest_ms=%lld\n", static_cast<long long>(pacing::shortestBackoff(policy_, 1)));
    }
}

void Fleet::writeCsv(const std::string& path) const {
    std::ofstream out(path);
    const double binSeconds = static_cast<double>(options_.bin) / kSecond;
    out << "time_s,requests_per_s,refused_per_s\n";
    for (std::size_t i = 0; i < bins_.size(); ++i) {
        const double t = static_cast<double>(static_cast<Millis>(i) * options_.bin) / kSecond;
        out << t << ',' << static_cast<double>(bins_[i].requests) / binSeconds << ','
            << static_cast<double>(bins_[i].refused) / binSeconds << '\n';
    }
}

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--scenario") {
            for (const Scenario& scenario : kScenarios) {
                if (std::strcmp(scenario.name, value) == 0) options.scenario = &scenario;
            }
            if (options.scenario == nullptr) return false;
        } else if (name == "--clients") {
            options.clients = std::strtol(value, nullptr, 10);
        } else if (name == "--seed") {
            options.seed = std::strtoull(value, nullptr, 10);
        } else if (name == "--bin") {
            options.bin = static_cast<Millis>(std::strtod(value, nullptr) * kSecond);
        } else if (name == "--jitter") {
            options.jitter = std::strcmp(value, "off") != 0;
        } else if (name == "--csv") {
            options.csv = value;
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && options.scenario != nullptr && options.clients > 0 && options.bin > 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const Scenario& scenario : kScenarios) std::printf("%s\t%s\n", scenario.name, scenario.title);
        return 0;
    }
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: see the top of bench/fleet_sim.cpp; --list names the scenarios\n");
        return 2;
    }
    Fleet fleet(options);
    fleet.run();
    fleet.report();
    if (!options.csv.empty()) fleet.writeCsv(options.csv);
    return 0;
}
