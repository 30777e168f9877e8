// A fleet of clients against one service, on a simulated clock. Each client
// runs the library's own decision code (service/memory/pacing.h: decide
// before a call, claimProbe when it goes out after a pause; the client's own
// reportOf, consequenceOf and apply after it, from the call's result, its
// failure, the answer's status and its Retry-After text, and releaseProbe;
// nextCheckIn for apps that use the scheduling aid),
// checks in with two requests (the version, then the announcement, each
// answered after a latency) and keeps a verified answer for its interval.
// The service answers a fixed number of requests per second and refuses the
// rest with 503 and Retry-After; each scenario adds its storm. No sockets:
// seconds of real time for hours of simulated time.
//
//   appcheck-fleet-sim --scenario NAME [--jitter on|off] [--clients N]
//                      [--interval SECONDS|mix] [--aid on|off]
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

#include "appcheck/outcome.h"
#include "http/http_error.h"
#include "service/exchange/service_request.h"
#include "service/exchange/verification.h"
#include "service/memory/call_memory.h"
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
    // What the storm is: the service down (connections refused), names that
    // do not resolve, or a front end's 200 maintenance page.
    enum class Storm : std::uint8_t { Down, Dns, Maintenance } storm = Storm::Down;
    int processes = 1;     // processes per device, sharing its kept answers and pace
    bool refresh = false;  // every user keeps pressing refresh while the storm lasts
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
    {"dns", "names do not resolve for 10 minutes", 5 * kMinute, 0, false, 0, 30 * kMinute, 10 * kMinute, false,
     30 * kMinute, 2.0, 0, Scenario::Storm::Dns},
    {"maintenance", "a 200 maintenance page for 10 minutes", 5 * kMinute, 0, false, 0, 30 * kMinute, 10 * kMinute,
     false, 30 * kMinute, 2.0, 0, Scenario::Storm::Maintenance},
    {"shared-dir", "two processes sharing each kept directory, 10-minute outage", 5 * kMinute, 0, false, 0,
     30 * kMinute, 10 * kMinute, false, 30 * kMinute, 2.0, 0, Scenario::Storm::Down, 2},
    {"refresh", "every user pressing refresh through a 10-minute outage", 5 * kMinute, 0, false, 0, 30 * kMinute,
     10 * kMinute, false, 30 * kMinute, 2.0, 0, Scenario::Storm::Down, 1, true},
};

// The intervals of a mixed fleet, a quarter of the clients each.
constexpr Millis kMixedIntervals[] = {2 * kMinute, 5 * kMinute, 30 * kMinute, 12 * 60 * kMinute};

// The service's side, fixed for every scenario.
constexpr std::string_view kRetryAfter = "5";    // what it asks of those beyond its capacity
constexpr Millis kClientTimeout = 30 * kSecond;  // the library's default
// The load balancer in front holds at most this many connections to a
// browning-out service (about 15 s of the steady rate); beyond them it
// answers 503 at once, without Retry-After.
constexpr long kHeldConnections = 10000;
// Each answer arrives this long after its request (uniformly random).
constexpr Millis kLatencyFrom = 20;
constexpr Millis kLatencyTo = 400;

struct Options {
    const Scenario* scenario = nullptr;
    long clients = 100000;
    unsigned long long seed = 1;
    Millis bin = 10 * kSecond;
    bool jitter = true;
    bool aid = false;     // apps schedule their check-ins by nextCheckIn
    Millis interval = 0;  // overrides the scenario's; -1: the mixed fleet
    std::string csv;
};

enum Query : std::uint8_t { Version, Announcement };

struct Client {
    std::uint32_t device = 0;     // the client whose kept answers and pace this one shares (itself when alone)
    std::uint8_t intervalOf = 0;  // which of the fleet's intervals is this app's
    pacing::Schedule schedule;    // the aid's, this process's own
    pacing::State state;
    Millis kept[2] = {-1, -1};      // the kept answers' times (the service's); -1: none
    Millis skew = 0;                // this client's clock, ahead of the service's
    Millis failedAt[2] = {-1, -1};  // each query's last failure since the storm began
    bool failing = false;           // failed since the storm began, not yet verified since
    bool recovered = false;         // verified again after the storm: counted once
    Millis lastContact = -1;
    bool staleBefore = false;  // the last contact got a Stale answer
    Millis checkInAt = 0;      // when this app's timer last fired
    Millis probe = 0;          // the end of the probe this process claimed, on its clock; 0: none
};

enum class EventKind : std::uint8_t { CheckIn, Answer };

// What the service does with one request.
enum class Reply : std::uint8_t {
    Verified,
    Stale,
    ConnectionRefused,
    NameNotResolved,
    OverCapacity,
    LoadBalancer503,
    Held,
    MaintenancePage
};

struct Event {
    Millis at;
    std::uint32_t client;
    EventKind kind;
    Query query;
    Reply reply = Reply::Verified;  // Answer: what came
    Millis sent = 0;                // Answer: when its request went out
    bool operator>(const Event& other) const { return at > other.at || (at == other.at && client > other.client); }
};

struct Bin {
    long requests = 0;  // every request the service (or the load balancer) saw
    long refused = 0;   // every one not answered: refused, over capacity, 503, timed out
};

// What the client's own code reads of a call: the result and the failure as
// the client's verification and transport report them, through the
// client's own mapping (reportOf).
pacing::CallReport reportOf(Reply reply) {
    using appcheck::HttpError;
    using appcheck::Outcome;
    using appcheck::Step;
    const auto failed = [](HttpError error) {
        appcheck::SendResult sent;
        sent.failure = appcheck::TransportFailure(error, "simulated");
        sent.reason = "simulated";
        appcheck::CheckResult result;
        appcheck::describeRequestFailure(sent, result);
        return appcheck::reportOf(result, sent, 0, std::nullopt);
    };
    const auto answered = [](Outcome outcome, Step reached, int status,
                             std::optional<std::string_view> retryAfter = std::nullopt) {
        appcheck::SendResult sent;
        sent.completed = true;
        sent.httpStatus = status;
        appcheck::CheckResult result;
        result.outcome = outcome;
        result.reached = reached;
        result.httpStatus = status;
        return appcheck::reportOf(result, sent, status, retryAfter);
    };
    switch (reply) {
        case Reply::Verified: return answered(Outcome::Verified, Step::ClockMatched, 200);
        case Reply::Stale: return answered(Outcome::Stale, Step::NonceMatched, 200);
        case Reply::ConnectionRefused: return failed(HttpError::Refused);
        case Reply::NameNotResolved: return failed(HttpError::Resolve);
        // A 503 page that does not open, as the client's checks find it.
        case Reply::OverCapacity: return answered(Outcome::RequestFailed, Step::None, 503, kRetryAfter);
        case Reply::LoadBalancer503: return answered(Outcome::RequestFailed, Step::None, 503);
        case Reply::Held: return failed(HttpError::Timeout);
        case Reply::MaintenancePage: return answered(Outcome::Malformed, Step::None, 200);
    }
    return pacing::CallReport{};
}

class Fleet {
public:
    Fleet(const Options& options)
        : options_(options),
          scenario_(*options.scenario),
          random_(options.seed),
          policyRandom_(options.seed ^ 0x9e3779b97f4a7c15ULL),
          clients_(static_cast<std::size_t>(options.clients)) {
        // The fleet's intervals: the scenario's, one given, or the mix.
        if (options.interval < 0) {
            intervals_.assign(std::begin(kMixedIntervals), std::end(kMixedIntervals));
        } else {
            intervals_.push_back(options.interval > 0 ? options.interval : scenario_.interval);
        }
        for (const Millis interval : intervals_) {
            pacing::Policy policy = pacing::policyFor(interval);
            policy.jitter = options.jitter;
            // Each client's minimum interval is a little below the shortest
            // interval of its app: its timer finds the kept answer older
            // than that and asks, and a second process on the device whose
            // timer fires between two of the first's finds it younger and
            // takes it.
            policy.minInterval = static_cast<Millis>(static_cast<double>(interval) * (1 - scenario_.appSpread) * 0.95);
            policies_.push_back(policy);
        }
        longest_ = *std::max_element(intervals_.begin(), intervals_.end());
        shortest_ = *std::min_element(intervals_.begin(), intervals_.end());
        // A storm once every client has checked in at least twice; the run
        // goes on long enough after recovery for three of the longest
        // intervals.
        const Millis stormAt = std::max(scenario_.stormAt, 2 * longest_);
        stormAt_ = scenario_.launch ? 0 : stormAt;
        recovery_ = scenario_.launch ? 0 : stormAt_ + scenario_.stormFor;
        const Millis after = std::max(scenario_.after, 3 * longest_);
        end_ = (scenario_.launch ? scenario_.launchWindow : recovery_) + after;
        const long devices = options.clients / scenario_.processes;
        for (std::size_t i = 0; i < intervals_.size(); ++i) {
            // A quarter of the devices each in a mix.
            steadyPerSecond_ += 2.0 * static_cast<double>(devices) / static_cast<double>(intervals_.size()) * kSecond /
                                static_cast<double>(intervals_[i]);
        }
        capacityPerSecond_ = std::max(1L, std::lround(scenario_.capacity * steadyPerSecond_));
        // The service counts its capacity over a window that holds as many
        // requests for every interval: a second for 5 minutes, 144 s for 12
        // hours (else a slow fleet's few requests a second would meet the
        // capacity by chance alone).
        capacityWindow_ = std::max(kSecond, shortest_ / 300);
        capacityPerWindow_ = std::max(
            1L, std::lround(scenario_.capacity * steadyPerSecond_ * static_cast<double>(capacityWindow_) / kSecond));
        bins_.resize(static_cast<std::size_t>(end_ / options.bin) + 1);

        const pacing::Random draw = [this]() { return policyRandom_(); };
        std::uniform_real_distribution<double> share(0, 1);
        for (std::uint32_t i = 0; i < clients_.size(); ++i) {
            Client& client = clients_[i];
            client.device = i - i % static_cast<std::uint32_t>(scenario_.processes);
            client.intervalOf = static_cast<std::uint8_t>((client.device / scenario_.processes) % intervals_.size());
            pacing::drawOffset(client.schedule, policyOf(i), draw);
            if (client.device == i && share(random_) < scenario_.clockOff) {
                client.skew = (i % 2 == 0 ? 1 : -1) * 60 * kMinute;
                ++clocksOff_;
            }
            const Millis firstWithin = scenario_.launch ? scenario_.launchWindow : intervalOf(i);
            std::uniform_int_distribution<Millis> start(0, firstWithin - 1);
            // Launch: nothing kept, every client to be verified.
            if (scenario_.launch && shared(i).skew == 0) {
                client.failing = true;
                ++failing_;
            }
            // A device's other processes start after its first, within an
            // interval: the device's phase is its first process's (else it
            // would be the earliest of its processes', not uniform).
            Millis at = start(random_);
            if (client.device != i) at = firstStart_ + (scenario_.launch ? at : start(random_));
            if (client.device == i) firstStart_ = at;
            due_.push(Event{at, i, EventKind::CheckIn, Version});
        }
    }

    void run() {
        const pacing::Random draw = [this]() { return policyRandom_(); };
        draw_ = &draw;
        while (!due_.empty() && due_.top().at < end_) {
            const Event event = due_.top();
            due_.pop();
            if (event.kind == EventKind::Answer) {
                if (event.reply == Reply::Held) --held_;
                resolve(event.client, event.sent, event.at, event.query, event.reply);
            } else {
                clients_[event.client].checkInAt = event.at;
                step(event.client, event.at, Version);
            }
        }
    }

    void report() const;
    void writeCsv(const std::string& path) const;

private:
    bool stormNow(Millis now) const { return !scenario_.launch && now >= stormAt_ && now < recovery_; }
    bool down(Millis now) const { return stormNow(now) && !scenario_.brownout; }
    bool browningOut(Millis now) const { return stormNow(now) && scenario_.brownout; }
    bool inStorm(Millis now) const { return !scenario_.launch && now >= stormAt_; }
    bool pressing(Millis now) const { return scenario_.refresh && stormNow(now); }

    Client& shared(std::uint32_t index) { return clients_[clients_[index].device]; }
    const pacing::Policy& policyOf(std::uint32_t index) const { return policies_[clients_[index].intervalOf]; }
    Millis intervalOf(std::uint32_t index) const { return intervals_[clients_[index].intervalOf]; }

    // splitmix64 of the seed, a client and a time.
    std::uint64_t hashOf(std::uint32_t index, Millis at) const {
        std::uint64_t z = options_.seed + 0x9e3779b97f4a7c15ULL * (static_cast<std::uint64_t>(index) + 1) +
                          0xbf58476d1ce4e5b9ULL * static_cast<std::uint64_t>(at);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

    Millis nextInterval(std::uint32_t index) {
        const Millis interval = intervalOf(index);
        if (scenario_.appSpread <= 0) return interval;
        const double unit = static_cast<double>(hashOf(index, clients_[index].checkInAt) >> 11) * 0x1.0p-53;
        const double factor = 1 - scenario_.appSpread + 2 * scenario_.appSpread * unit;
        return static_cast<Millis>(static_cast<double>(interval) * factor);
    }

    // One query of a check-in at now, on the service's clock.
    void step(std::uint32_t index, Millis now, Query query) {
        Client& device = shared(index);
        const Millis local = now + device.skew;
        const Millis kept = device.kept[query];
        // A user pressing refresh: each check-in's first query asks for one.
        const bool refresh = pressing(now) && query == Version;
        const pacing::Decision decision = pacing::decide(
            device.state, policyOf(index), local, kept >= 0 ? std::optional<Millis>(kept) : std::nullopt, refresh);
        if (decision.refreshed) pacing::recordRefresh(device.state, local);
        if (decision.verdict != pacing::Verdict::Contact) {
            if (decision.verdict == pacing::Verdict::UseKept && query == Announcement) noteRecovered(index, now);
            next(index, now, query);
            return;
        }
        // After a pause, one process of the device asks; the others wait
        // for its answer.
        if (pacing::claimProbe(device.state, local, kClientTimeout)) clients_[index].probe = local + kClientTimeout;
        const Reply reply = send(device, now);
        const Millis latency =
            kLatencyFrom +
            static_cast<Millis>(hashOf(index, now) % static_cast<std::uint64_t>(kLatencyTo - kLatencyFrom + 1));
        const Millis answerAt = reply == Reply::Held ? now + kClientTimeout : now + latency;
        due_.push(Event{answerAt, index, EventKind::Answer, query, reply, now});
    }

    Reply send(Client& device, Millis now) {
        if (device.skew != 0) {
            if (device.staleBefore && device.lastContact >= 0) {
                minGapAfterStale_ = std::min(minGapAfterStale_, now - device.lastContact);
            }
            device.lastContact = now;
            ++clockOffContacts_;
        }
        // A name that does not resolve never reaches the service.
        if (stormNow(now) && scenario_.storm == Scenario::Storm::Dns) return Reply::NameNotResolved;
        Bin& bin = bins_[static_cast<std::size_t>(now / options_.bin)];
        ++bin.requests;
        ++requests_;
        if (stormNow(now)) ++stormRequests_;
        if (stormNow(now) && scenario_.storm == Scenario::Storm::Maintenance) {
            ++bin.refused;
            ++refused_;
            return Reply::MaintenancePage;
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
        if (now / capacityWindow_ != second_) {
            second_ = now / capacityWindow_;
            servedThisSecond_ = 0;
        }
        if (servedThisSecond_ >= capacityPerWindow_) {
            ++bin.refused;
            ++refused_;
            return Reply::OverCapacity;
        }
        ++servedThisSecond_;
        return device.skew != 0 ? Reply::Stale : Reply::Verified;
    }

    // The answer (or the timeout) at now of a request sent at sent.
    void resolve(std::uint32_t index, Millis sent, Millis now, Query query, Reply reply) {
        Client& client = clients_[index];
        Client& device = shared(index);
        const Millis local = now + device.skew;
        pacing::CallReport call = reportOf(reply);
        call.started = sent + device.skew;
        const pacing::Consequence consequence = pacing::consequenceOf(call, local);
        const pacing::State before = device.state;
        if (client.probe != 0) {
            if (consequence.change == pacing::Change::None) pacing::releaseProbe(device.state, client.probe, local);
            client.probe = 0;
        }
        pacing::apply(device.state, policyOf(index), consequence, local, *draw_);
        pacing::noteCall(client.schedule, before, consequence, policyOf(index), *draw_);
        device.staleBefore = reply == Reply::Stale;
        if (reply == Reply::Verified) {
            device.kept[query] = now;
        } else if (device.skew == 0 && inStorm(now) && !client.recovered && reply != Reply::Stale &&
                   (client.failing || sent < recovery_)) {
            // A client fails by the storm: a request sent during it. One
            // refused later (the capacity's second-by-second noise) that had
            // not failed before is no client the storm left to recover.
            if (!client.failing) ++failing_;
            client.failing = true;
            client.failedAt[query] = now;
        }
        noteRecovered(index, now);
        next(index, now, query);
    }

    // Verified again: each query that failed answered since, by this
    // process or another on the device (one that did not fail still has its
    // kept answer, fresh within the interval).
    void noteRecovered(std::uint32_t index, Millis now) {
        Client& client = clients_[index];
        const Client& device = shared(index);
        const auto answered = [&](Query q) {
            return client.failedAt[q] < 0 ? device.kept[q] >= 0 : device.kept[q] > client.failedAt[q];
        };
        if (client.failing && answered(Version) && answered(Announcement)) {
            client.failing = false;
            client.recovered = true;
            --failing_;
            recovered_.push_back(now - recovery_);
        }
    }

    // After one query: the announcement follows the version; after both, the
    // next check-in: by the aid when the app uses it; else at the app's
    // interval, or, when a call was not answered or the pace holds one back,
    // as soon as the pace allows (at least a second later): the worst case
    // for the service.
    void next(std::uint32_t index, Millis now, Query query) {
        if (query == Version) {
            step(index, now, Announcement);
            return;
        }
        Client& client = clients_[index];
        Client& device = shared(index);
        const Millis local = now + device.skew;
        const bool bothKept = device.kept[Version] >= 0 && device.kept[Announcement] >= 0;
        const Millis older = std::min(device.kept[Version], device.kept[Announcement]);
        Millis at = 0;
        if (options_.aid) {
            const Millis due =
                pacing::nextCheckIn(client.schedule, device.state, policyOf(index), local,
                                    bothKept ? std::optional<Millis>(older + device.skew) : std::nullopt);
            at = std::max(due - device.skew, now + kSecond);
        } else if (bothKept && now - older < policyOf(index).minInterval && device.state.notBefore <= local) {
            // Its own timer: another process's answers on the device do not
            // move it.
            at = client.checkInAt + nextInterval(index);
        } else {
            // Held back by another process's probe: look again for its answer.
            const Millis paceEnd = device.state.probing ? std::min(device.state.notBefore, local + pacing::kProbePoll)
                                                        : device.state.notBefore;
            at = std::max(paceEnd - device.skew, now + kSecond);
            // A user pressing refresh presses again as soon as one is allowed.
            if (pressing(now)) {
                const Millis refreshAt = device.state.refreshedAt + pacing::refreshGap(policyOf(index)) - device.skew;
                at = std::max(std::min(at, refreshAt), now + kSecond);
            }
        }
        due_.push(Event{std::max(at, now + 1), index, EventKind::CheckIn, Version});
    }

    const Options& options_;
    const Scenario& scenario_;
    std::vector<Millis> intervals_;
    std::vector<pacing::Policy> policies_;
    Millis longest_ = 0;
    Millis shortest_ = 0;
    Millis capacityWindow_ = kSecond;
    long capacityPerWindow_ = 1;
    // The world's draws (starts, clocks) and the clients' own (the
    // policy's), apart: a run with jitter off meets the same world. What
    // happens per request or check-in (latency, an app's next interval) is
    // a hash of who and when, the same whatever order events come in.
    std::mt19937_64 random_;
    std::mt19937_64 policyRandom_;
    const pacing::Random* draw_ = nullptr;
    std::vector<Client> clients_;
    std::priority_queue<Event, std::vector<Event>, std::greater<>> due_;
    std::vector<Bin> bins_;
    Millis firstStart_ = 0;  // the start of the device being set up
    Millis stormAt_ = 0;
    Millis recovery_ = 0;
    Millis end_ = 0;
    double steadyPerSecond_ = 0;
    long capacityPerSecond_ = 0;
    long clocksOff_ = 0;
    Millis second_ = -1;
    long servedThisSecond_ = 0;
    long held_ = 0;
    long requests_ = 0;
    long stormRequests_ = 0;  // requests that reached the service during the storm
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
    // Whole bins only: the first that starts at peakFrom or after.
    for (Millis t = (peakFrom + options_.bin - 1) / options_.bin * options_.bin; t + options_.bin <= end_;
         t += options_.bin) {
        peak = std::max(peak, bins_[static_cast<std::size_t>(t / options_.bin)].requests);
    }
    long stormPeak = 0;
    if (!scenario_.launch) {
        for (Millis t = (stormAt_ + options_.bin - 1) / options_.bin * options_.bin; t + options_.bin <= recovery_;
             t += options_.bin) {
            const long requests = bins_[static_cast<std::size_t>(t / options_.bin)].requests;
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
    const double capacityNeeds =
        2.0 * static_cast<double>(options_.clients / scenario_.processes) /
        (static_cast<double>(capacityPerWindow_) * kSecond / static_cast<double>(capacityWindow_));

    std::printf("scenario=%s\n", scenario_.name);
    std::printf("title=%s\n", scenario_.title);
    std::printf("jitter=%s\n", options_.jitter ? "on" : "off");
    std::printf(
        "clients=%ld interval_s=%lld longest_interval_s=%lld mixed=%d aid=%s processes=%d app_spread=%g "
        "clocks_off=%ld\n",
        options_.clients, static_cast<long long>(intervals_.front() / kSecond),
        static_cast<long long>(longest_ / kSecond), intervals_.size() > 1 ? 1 : 0, options_.aid ? "on" : "off",
        scenario_.processes, scenario_.appSpread, clocksOff_);
    std::printf(
        "storm=%s storm_at_s=%lld storm_for_s=%lld recovery_s=%lld peak_from_s=%lld end_s=%lld\n",
        scenario_.launch     ? "launch"
        : scenario_.brownout ? "brownout"
                             : "down",
        static_cast<long long>(stormAt_ / kSecond),
        static_cast<long long>(scenario_.launch ? scenario_.launchWindow / kSecond : scenario_.stormFor / kSecond),
        static_cast<long long>(recovery_ / kSecond), static_cast<long long>(peakFrom / kSecond),
        static_cast<long long>(end_ / kSecond));
    std::printf("capacity_per_s=%ld retry_after=%.*s held_connections=%ld client_timeout_s=%lld\n", capacityPerSecond_,
                static_cast<int>(kRetryAfter.size()), kRetryAfter.data(), kHeldConnections,
                static_cast<long long>(kClientTimeout / kSecond));
    std::printf("backoff_base_ms=%lld backoff_cap_ms=%lld min_interval_ms=%lld bin_s=%g\n",
                static_cast<long long>(policies_.front().backoffBase),
                static_cast<long long>(policies_.front().backoffCap),
                static_cast<long long>(policies_.front().minInterval), binSeconds);
    std::printf("steady_rate_per_s=%.1f\n", steadyPerSecond_);
    std::printf("peak_rate_after_recovery_per_s=%.1f\n", static_cast<double>(peak) / binSeconds);
    std::printf("peak_ratio=%.3f\n", static_cast<double>(peak) / steadyPerBin);
    if (!scenario_.launch) {
        const double stormSeconds = static_cast<double>(recovery_ - stormAt_) / kSecond;
        std::printf("storm_rate_ratio=%.3f\n", static_cast<double>(stormRequests_) / stormSeconds / steadyPerSecond_);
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
        std::printf("backoff_shortest_ms=%lld\n",
                    static_cast<long long>(pacing::shortestBackoff(policies_.front(), 1)));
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
        } else if (name == "--interval") {
            options.interval = std::strcmp(value, "mix") == 0 ? -1 : std::strtol(value, nullptr, 10) * kSecond;
        } else if (name == "--aid") {
            options.aid = std::strcmp(value, "on") == 0;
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
