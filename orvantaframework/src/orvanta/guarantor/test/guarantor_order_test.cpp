// The request order as an honest requester and one who holds its sends see
// it, checked on every case against what the order keeps: nothing carried
// out twice; nothing carried out after a newer request was taken a window
// before, but where the vehicle cannot tell (the limits its docs state); an
// answer 0 only for what stands when it is sent; and every request of an
// honest requester (of any requester, a window after the last held send)
// served, unless all its sends or all its answers were lost.
//
// Two sweeps: every schedule of a small world (two or three runs of two to
// four requests, any of them held in part or whole and let through at
// chosen times in every order, around a restart of the node), and runs of an
// honest requester drawn at random (loss, duplication, reordering within the
// window, 1 to 4 in flight, up to seven runs: restarts with the same script
// and others, and restarts of the node).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/guarantor/guarantor.h"
#include "orvanta/guarantor/test/guarantor_test_util.h"
#include "support/sweep.h"

namespace orvanta::guarantor::test {
namespace {

namespace sweep = orvanta::test;


constexpr NodeAddressType kOrderGround = 0x10001;
constexpr NodeAddressType kOrderNode = 0x30007;
constexpr uint8_t kOrderRequestId = 9;
constexpr uint8_t kOrderAnswerId = 10;
constexpr Time kOrderWindow = RESPONSE_HISTORY_WINDOW_US;
constexpr Time kOrderStart = 1000 * kSecond;
// The refusal the node's handler words.
constexpr uint8_t kRefused = 0xFF;

enum OrderKind : uint8_t { ORDER_READ = 0, ORDER_SET = 1, ORDER_ACT = 2 };

inline Bytes read_of(uint8_t key, uint8_t tag) { return {ORDER_READ, key, tag}; }
inline Bytes set_of(uint8_t key, uint8_t value) { return {ORDER_SET, key, value}; }
inline Bytes act_of(uint8_t tag) { return {ORDER_ACT, 0, tag}; }

// One send of the requester as it crossed the link.
struct OrderSend {
    int run = 0;
    uint32_t seq = 0;
    int index = 0;  // 0 the first send, then its resends
    Bytes payload;  // the request's three bytes
    Bytes bytes;    // the whole guarantor record
    bool held = false;
    Time sent = 0;
};

// What the node carried out.
struct OrderCarried {
    int life = 0;  // the node's restarts before it
    int run = 0;
    uint32_t seq = 0;
    Bytes payload;
    Time at = 0;
    uint32_t node_run = 0;  // the run the node filed it in
    bool held = false;      // a held send delivered late
    bool afresh = false;    // a read asked again
    bool applied = false;   // a set that changed its state
};

// What became of one delivery to the node.
struct OrderDelivery {
    int life = 0;
    int run = 0;
    uint32_t seq = 0;
    Bytes payload;
    Time at = 0;
    bool held = false;
    enum Outcome { CARRIED, ANSWERED_AGAIN, AFRESH, REFUSED, SILENT } outcome = SILENT;
    uint8_t result = 0;
    Time sent = 0;  // when the requester sent what came
};

// One request as the requester saw it.
struct OrderAsked {
    Bytes payload;
    Time first_sent = 0;
    int sends = 0;
    int delivered = 0;       // sends the link delivered on time (not held)
    int held = 0;            // sends held back
    int answers_sent = 0;    // answers the node sent it
    Time first_answer = 0;   // when the node first answered it
    bool answered = false;
    bool failed = false;
    Time failed_at = 0;
    uint8_t result = 0;
    Time answered_at = 0;
};

class OrderWorld;

// What the link does with each send and each answer.
class OrderLink {
public:
    virtual ~OrderLink() = default;
    // Delivers `send` (world.deliver_at) any number of times, or none.
    virtual void on_send(OrderWorld& world, const OrderSend& send) = 0;
    // The node's answer to a request of `run`: world.answer_at, or lost.
    virtual void on_answer(OrderWorld& world, int run, const Bytes& bytes) = 0;
};

struct OrderRunPlan {
    std::vector<Bytes> script;
    // After its script the run reads without end, every `read_every`, a
    // key of its own with `read_tag` (the same tag: the same records).
    Time read_every = 2 * kSecond;
    uint8_t read_tag = 0;
    Time think = 0;  // the longest pause between an answer and the next request
    Time pace = 0;   // the shortest time between two new requests
};

struct OrderPlan {
    std::vector<OrderRunPlan> runs;
    std::vector<Time> restarts;  // when each run after the first begins
    int in_flight = 1;
    std::vector<Time> node_restarts;
    Time end = 0;
};

class OrderRequester : public GuarantorHandler, public MessageSender {
public:
    OrderRequester(OrderWorld& world, int run, const OrderRunPlan& plan, int in_flight);
    void send_message(NodeAddressType, StreamID, uint8_t, const ConstSlice<uint8_t>& record) override;
    void handle_response(NodeAddressType, uint16_t index, uint8_t, const msgcodec::MessageInfo& m) override;
    void handle_request_failure(uint16_t index) override;
    void step();

    OrderWorld& world;
    const int run;
    const OrderRunPlan& plan;
    std::unique_ptr<GuarantorAlloc<1, 1, 1, 64, 4, 4, 20>> g;
    size_t next = 0;
    int in_flight_limit;
    int in_flight = 0;
    Time think_until = 0;
    Time next_read = 0;
    Time next_new = 0;
    std::map<uint16_t, uint32_t> seq_of_index;
};

class OrderNode : public GuarantorHandler, public MessageSender {
public:
    explicit OrderNode(OrderWorld& world);
    bool handle_request(NodeAddressType, uint8_t, const msgcodec::MessageInfo&, Slice<uint8_t>& response) override;
    bool refuse_request(NodeAddressType, uint8_t, const msgcodec::MessageInfo&, Slice<uint8_t>& response) override;
    void send_message(NodeAddressType, StreamID, uint8_t, const ConstSlice<uint8_t>& record) override;

    OrderWorld& world;
    std::unique_ptr<GuarantorAlloc<8, 8, 8, 64, 4, 4, 20>> g;
    SettingOrder<16> settings;
    std::map<uint8_t, uint8_t> states;
};

class OrderWorld {
public:
    OrderWorld(const OrderPlan& plan, OrderLink& link, uint64_t seed);

    void run();

    // For the link.
    void deliver_at(Time at, const OrderSend& send);
    void answer_at(Time at, int run, const Bytes& bytes);

    // For the requester and the node.
    void ground_sent(int run, const Bytes& bytes);
    void node_sent(const Bytes& bytes);
    void carried_out(const Bytes& payload, bool applied = false);

    const OrderPlan& plan;
    OrderLink& link;
    std::mt19937_64 rng;
    Time now = kOrderStart;
    int life = 0;
    std::vector<Time> node_started{kOrderStart};
    std::unique_ptr<OrderNode> node;
    std::unique_ptr<OrderRequester> ground;
    std::vector<OrderCarried> carried;
    std::vector<OrderDelivery> deliveries;
    std::map<int, std::map<uint32_t, OrderAsked>> asked;
    // The last time a held send was delivered (-1: none).
    Time attacker_last = -1;
    // Faults the answers showed as they were sent (an answer 0 for what
    // does not stand).
    std::vector<std::string> answer_faults;
    // Whether to note each delivery as a line, for a case run alone.
    bool tell = false;
    std::vector<std::string> story;

private:
    struct Event {
        Time at;
        uint64_t order;
        int kind;  // 0 to the node, 1 to the requester
        OrderSend send;
        int run;
        Bytes bytes;
        bool operator>(const Event& other) const {
            return at != other.at ? at > other.at : order > other.order;
        }
    };
    void deliver(const OrderSend& send);
    std::priority_queue<Event, std::vector<Event>, std::greater<Event>> _events;
    uint64_t _order = 0;
    const OrderSend* _handling = nullptr;
    size_t _delivery = 0;
    bool _answered = false;
};

// What a case broke, by kind: "carried out twice", "carried out after a
// newer one", "answered 0 for what does not stand", "not served".
struct OrderFault {
    std::string kind;
    std::string text;
};

// Checks what the world did against the order's rules. Requests first sent
// at or after `served_from` whose sends and answers were not all lost must
// be served.
// `restart_waits`, where given, counts the requests of a restarted
// requester not served because the node still heard its run before.
std::vector<OrderFault> check_order(const OrderWorld& world, Time served_from, size_t* restart_waits = nullptr);

std::string describe_record(const Bytes& payload);

// ---- the world

std::string describe_record(const Bytes& payload) {
    if (payload.size() != 3) {
        return "?";
    }
    std::ostringstream out;
    switch (payload[0]) {
        case ORDER_READ:
            out << "read " << int{payload[1]} << "/" << int{payload[2]};
            break;
        case ORDER_SET:
            out << "set " << int{payload[1]} << "=" << int{payload[2]};
            break;
        default:
            out << "act " << int{payload[2]};
            break;
    }
    return out.str();
}

double seconds(Time t) { return static_cast<double>(t - kOrderStart) / 1e6; }

OrderRequester::OrderRequester(OrderWorld& w, int r, const OrderRunPlan& p, int limit)
    : world(w), run(r), plan(p), in_flight_limit(limit) {
    g = std::make_unique<GuarantorAlloc<1, 1, 1, 64, 4, 4, 20>>(this, this);
    g->clock = [this] { return world.now; };
    g->set_response_timeout(kTimeout);
}

void OrderRequester::send_message(NodeAddressType, StreamID, uint8_t, const ConstSlice<uint8_t>& record) {
    OrderSend send;
    send.run = run;
    send.bytes = Bytes(record.begin(), record.end());
    send.seq = get_u32(send.bytes.data());
    send.payload = Bytes(send.bytes.begin() + RECORD_HEADER_SIZE, send.bytes.end());
    send.sent = world.now;
    OrderAsked& asked = world.asked[run][send.seq];
    if (asked.sends == 0) {
        asked.first_sent = world.now;
        asked.payload = send.payload;
    }
    send.index = asked.sends++;
    world.link.on_send(world, send);
}

void OrderRequester::handle_response(NodeAddressType, uint16_t index, uint8_t, const msgcodec::MessageInfo& m) {
    OrderAsked& asked = world.asked[run][seq_of_index[index]];
    asked.answered = true;
    asked.result = m.size > 0 ? m.data[0] : 0;
    asked.answered_at = world.now;
    --in_flight;
    think_until = world.now + (plan.think > 0 ? sweep::draw(world.rng, 0, plan.think) : 0);
}

void OrderRequester::handle_request_failure(uint16_t index) {
    OrderAsked& asked = world.asked[run][seq_of_index[index]];
    asked.failed = true;
    asked.failed_at = world.now;
    --in_flight;
    think_until = world.now + (plan.think > 0 ? sweep::draw(world.rng, 0, plan.think) : 0);
}

void OrderRequester::step() {
    g->update();
    while (in_flight < in_flight_limit && world.now >= think_until && world.now >= next_new) {
        Bytes payload;
        if (next < plan.script.size()) {
            payload = plan.script[next];
        } else {
            if (world.now < next_read) {
                return;
            }
            payload = read_of(1, plan.read_tag);
            next_read = world.now + plan.read_every;
        }
        const uint32_t seq = g->peers.size != 0 ? g->peers[0].next_request_seq : 0;
        const int index = g->send_request(kOrderNode, kProtocol, message(kOrderRequestId, payload));
        if (index < 0) {
            return;
        }
        seq_of_index[static_cast<uint16_t>(index)] = seq;
        ++next;
        ++in_flight;
        next_new = world.now + plan.pace;
    }
}

OrderNode::OrderNode(OrderWorld& w) : world(w) {
    g = std::make_unique<GuarantorAlloc<8, 8, 8, 64, 4, 4, 20>>(this, this);
    g->clock = [this] { return world.now; };
    g->set_response_timeout(kTimeout);
    // The sweeps' numbers stay far below this many: as good as the whole
    // memory, at a fraction of its set-up.
    g->set_request_order_window(kOrderWindow, 1024);
}

bool OrderNode::handle_request(NodeAddressType, uint8_t, const msgcodec::MessageInfo& m, Slice<uint8_t>& response) {
    if (m.size != 3) {
        return false;
    }
    const Bytes payload = payload_of(m);
    uint8_t result = 0;
    bool applied = false;
    switch (payload[0]) {
        case ORDER_READ:
            g->answer_afresh();
            result = states.count(payload[1]) != 0 ? states[payload[1]] : 0;
            break;
        case ORDER_SET:
            if (settings.superseded(payload[1], *g)) {
                result = 1;
            } else {
                states[payload[1]] = payload[2];
                settings.note(payload[1], *g);
                applied = true;
            }
            break;
        default:
            break;
    }
    world.carried_out(payload, applied);
    return append_message(response, kOrderAnswerId, {result});
}

bool OrderNode::refuse_request(NodeAddressType, uint8_t, const msgcodec::MessageInfo&, Slice<uint8_t>& response) {
    return append_message(response, kOrderAnswerId, {kRefused});
}

void OrderNode::send_message(NodeAddressType, StreamID, uint8_t, const ConstSlice<uint8_t>& record) {
    world.node_sent(Bytes(record.begin(), record.end()));
}

OrderWorld::OrderWorld(const OrderPlan& p, OrderLink& l, uint64_t seed) : plan(p), link(l), rng(seed) {
    node = std::make_unique<OrderNode>(*this);
    ground = std::make_unique<OrderRequester>(*this, 0, plan.runs[0], plan.in_flight);
}

void OrderWorld::deliver_at(Time at, const OrderSend& send) {
    _events.push(Event{std::max(at, now), _order++, 0, send, send.run, {}});
}

void OrderWorld::answer_at(Time at, int run, const Bytes& bytes) {
    _events.push(Event{std::max(at, now), _order++, 1, OrderSend{}, run, bytes});
}

void OrderWorld::run() {
    constexpr Time kTick = 50000;
    size_t restarts = 0;
    size_t node_restarts = 0;
    Time tick = now;
    while (now < plan.end) {
        Time next = tick;
        if (!_events.empty()) {
            next = std::min(next, _events.top().at);
        }
        if (restarts < plan.restarts.size()) {
            next = std::min(next, plan.restarts[restarts]);
        }
        if (node_restarts < plan.node_restarts.size()) {
            next = std::min(next, plan.node_restarts[node_restarts]);
        }
        now = std::max(now, next);
        if (restarts < plan.restarts.size() && now >= plan.restarts[restarts]) {
            ++restarts;
            ground = std::make_unique<OrderRequester>(*this, static_cast<int>(restarts), plan.runs[restarts],
                                                      plan.in_flight);
            if (tell) {
                story.push_back(std::to_string(seconds(now)) + " s: the requester starts run " +
                                std::to_string(restarts));
            }
        }
        if (node_restarts < plan.node_restarts.size() && now >= plan.node_restarts[node_restarts]) {
            ++node_restarts;
            node = std::make_unique<OrderNode>(*this);
            ++life;
            node_started.push_back(now);
            if (tell) {
                story.push_back(std::to_string(seconds(now)) + " s: the node starts afresh");
            }
        }
        while (!_events.empty() && _events.top().at <= now) {
            const Event event = _events.top();
            _events.pop();
            if (event.kind == 0) {
                deliver(event.send);
            } else if (ground != nullptr && ground->run == event.run) {
                ground->g->handle_frame(kOrderNode, kProtocol, view(event.bytes));
            }
        }
        if (now >= tick) {
            ground->step();
            tick = now + kTick;
        }
    }
}

void OrderWorld::deliver(const OrderSend& send) {
    if (send.held) {
        attacker_last = now;
    } else if (!asked[send.run][send.seq].failed) {
        ++asked[send.run][send.seq].delivered;
    }
    deliveries.push_back(
        OrderDelivery{life, send.run, send.seq, send.payload, now, send.held, OrderDelivery::SILENT, 0, send.sent});
    const size_t index = deliveries.size() - 1;
    _handling = &send;
    _delivery = index;
    const size_t before = carried.size();
    _answered = false;
    node->g->handle_frame(kOrderGround, kProtocol, view(send.bytes));
    _handling = nullptr;
    OrderDelivery& d = deliveries[index];
    if (carried.size() != before) {
        d.outcome = carried.back().afresh ? OrderDelivery::AFRESH : OrderDelivery::CARRIED;
    } else if (_answered) {
        d.outcome = d.result == kRefused ? OrderDelivery::REFUSED : OrderDelivery::ANSWERED_AGAIN;
    }
    if (tell) {
        static const char* const kOutcomes[] = {"carried out", "answered again", "read afresh", "refused",
                                                "not answered"};
        std::ostringstream line;
        line << seconds(now) << " s: run " << send.run << " #" << send.seq << " " << describe_record(send.payload)
             << (send.held ? " (held)" : "") << ": " << kOutcomes[d.outcome];
        if (d.outcome == OrderDelivery::CARRIED) {
            line << " into the node's run " << carried.back().node_run;
        }
        if (_answered) {
            line << ", answered " << int{d.result};
        }
        story.push_back(line.str());
    }
}

void OrderWorld::carried_out(const Bytes& payload, bool applied) {
    const OrderSend& send = *_handling;
    bool again = false;
    if (payload[0] == ORDER_READ) {
        for (const OrderCarried& c : carried) {
            again = again || (c.life == life && c.seq == send.seq && c.payload == payload);
        }
    }
    carried.push_back(OrderCarried{life, send.run, send.seq, payload, now, node->g->request_place().run, send.held});
    if (again) {
        carried.back().afresh = true;
    }
    carried.back().applied = applied;
}

void OrderWorld::node_sent(const Bytes& bytes) {
    if (_handling == nullptr || bytes.size() < RECORD_HEADER_SIZE + 1) {
        return;
    }
    const OrderSend& send = *_handling;
    const uint8_t result = bytes[RECORD_HEADER_SIZE];
    _answered = true;
    deliveries[_delivery].result = result;
    // An answer says what stands as it is sent.
    const Bytes& p = send.payload;
    const uint8_t value = node->states.count(p[1]) != 0 ? node->states.at(p[1]) : 0;
    std::ostringstream fault;
    if (p[0] == ORDER_READ && result != kRefused && result != value) {
        fault << "a read answered " << int{result} << " while the value is " << int{value};
    } else if (p[0] == ORDER_SET && result == 0 && value != p[2]) {
        fault << "a set answered 0 while the value is " << int{value};
    } else if (p[0] == ORDER_ACT && result == 0) {
        bool done = false;
        for (const OrderCarried& c : carried) {
            done = done || (c.life == life && c.seq == send.seq && c.payload == p);
        }
        if (!done) {
            fault << "an action answered 0 that was never carried out";
        }
    }
    if (!fault.str().empty()) {
        answer_faults.push_back("run " + std::to_string(send.run) + " #" + std::to_string(send.seq) + " " +
                                describe_record(p) + " at " + std::to_string(seconds(now)) + " s: " + fault.str());
    }
    OrderAsked& a = asked[send.run][send.seq];
    ++a.answers_sent;
    if (a.first_answer == 0) {
        a.first_answer = now;
    }
    link.on_answer(*this, send.run, bytes);
}

// ---- the checks

bool newer_request(const OrderCarried& a, const OrderCarried& b) {
    return a.run > b.run || (a.run == b.run && static_cast<int32_t>(a.seq - b.seq) > 0);
}

std::vector<OrderFault> check_order(const OrderWorld& w, Time served_from, size_t* restart_waits) {
    std::vector<OrderFault> faults;
    for (const std::string& text : w.answer_faults) {
        faults.push_back({text.find("a read") != std::string::npos ? "a read answered with a value that is not"
                                                                    : "answered 0 for what does not stand",
                          text});
    }
    auto name = [](const OrderCarried& c) {
        return "run " + std::to_string(c.run) + " #" + std::to_string(c.seq) + " " + describe_record(c.payload) +
               " at " + std::to_string(seconds(c.at)) + " s";
    };
    // Nothing is carried out twice (a read has no effect: it is answered
    // afresh), whatever run sends it, within a life of the node.
    std::map<std::tuple<int, uint32_t, Bytes>, const OrderCarried*> first;
    for (const OrderCarried& c : w.carried) {
        if (c.payload[0] == ORDER_READ) {
            continue;
        }
        const auto [it, fresh] = first.emplace(std::make_tuple(c.life, c.seq, c.payload), &c);
        // The node keeps the peer's last runs only (the docs' limit): a copy
        // of a request the requester asked that many starts before is not
        // known.
        const bool forgotten = !fresh && c.run - it->second->run >= static_cast<int>(Guarantor::RequestOrder::RUNS);
        if (!fresh && !forgotten) {
            faults.push_back({"carried out twice", name(*it->second) + " and " + name(c)});
        }
    }
    // No request is carried out after a newer one (of its run, or of a
    // later run) was taken a window before, but where the vehicle cannot
    // tell: what it heard before a restart of its own, a requester quiet for
    // a window, a request taken as a later run's own, and a run that held
    // requests begin (with request 0, after a quiet window, or after copies
    // of the first requests of a run).
    auto quiet_before = [&](const OrderCarried& r) {
        for (const OrderCarried& c : w.carried) {
            if (c.life == r.life && c.at < r.at && c.at >= r.at - kOrderWindow) {
                return false;
            }
        }
        return true;
    };
    auto copies_before = [&](const OrderCarried& r) {
        const uint32_t below = r.seq > REQUESTS_IN_FLIGHT ? r.seq - REQUESTS_IN_FLIGHT : 0;
        for (uint32_t seq = 0; seq <= below && seq < r.seq; ++seq) {
            bool copy = false;
            for (const OrderDelivery& d : w.deliveries) {
                copy = copy || (d.life == r.life && d.seq == seq && d.at <= r.at && d.at >= r.at - kOrderWindow &&
                                d.outcome != OrderDelivery::CARRIED && d.outcome != OrderDelivery::SILENT);
            }
            if (!copy) {
                return false;
            }
        }
        return true;
    };
    // The requester's run at `t`.
    auto run_at = [&](Time t) {
        int run = 0;
        for (size_t i = 0; i < w.plan.restarts.size(); ++i) {
            run = w.plan.restarts[i] <= t ? static_cast<int>(i) + 1 : run;
        }
        return run;
    };
    for (const OrderCarried& r : w.carried) {
        if (r.payload[0] == ORDER_READ) {
            continue;
        }
        const OrderCarried* newer = nullptr;
        for (const OrderCarried& c : w.carried) {
            if (c.life == r.life && c.at <= r.at - kOrderWindow && newer_request(c, r)) {
                newer = &c;
                break;
            }
        }
        if (newer == nullptr) {
            continue;
        }
        const OrderAsked& asked = w.asked.at(r.run).at(r.seq);
        if (r.life > 0 && asked.first_sent < w.node_started[static_cast<size_t>(r.life)]) {
            continue;
        }
        if (quiet_before(r)) {
            continue;
        }
        // Taken as a later run's own where that run had no request under
        // its number yet: the node cannot tell.
        bool exempt = false;
        bool number_taken = false;
        const OrderCarried* founder = nullptr;
        for (const OrderCarried& c : w.carried) {
            if (c.life != r.life || c.node_run != r.node_run) {
                continue;
            }
            founder = founder == nullptr ? &c : founder;
            exempt = exempt || (c.run > r.run && c.at <= r.at);
            number_taken = number_taken || (&c != &r && c.seq == r.seq && c.at <= r.at);
        }
        exempt = exempt && !number_taken;
        // A run begun by a request of its own run's, or by one held back
        // from a run before the one that then went on: the node cannot tell
        // it from a restart.
        if (!exempt && founder != nullptr && (founder->run == r.run || founder->run < run_at(founder->at)) &&
            (founder->seq == 0 || quiet_before(*founder) || copies_before(*founder))) {
            exempt = true;
        }
        if (!exempt) {
            faults.push_back({newer->run == r.run ? "carried out after a newer request of its run"
                                                  : "carried out after a later run's request",
                              name(r) + ", after " + name(*newer) + " (into the node's run " +
                                  std::to_string(r.node_run) + ")"});
        }
    }
    // Every request of an honest requester is served unless all its sends
    // or all its answers were lost: carried out once and answered, or, for
    // a copy of a request another run asked (number and record), answered.
    // What the answers say is checked as they are sent.
    for (const auto& [run, requests] : w.asked) {
        // A run whose request 0 never came (all its sends lost or held for
        // good) is not known to be a run of its own.
        const auto zero = requests.find(0);
        if (zero == requests.end() || zero->second.delivered == 0) {
            continue;
        }
        for (const auto& [seq, a] : requests) {
            if (a.first_sent < served_from || a.delivered == 0 || (!a.answered && !a.failed)) {
                continue;
            }
            // A node that restarted since it was first sent cannot tell its
            // resends from a request held back from before.
            if (a.first_sent < w.node_started.back() && (a.failed ? a.failed_at : a.answered_at) >= w.node_started.back()) {
                continue;
            }
            // Answered in time, but every answer was lost or came too late.
            if (!a.answered && a.first_answer != 0 && a.first_answer <= a.failed_at) {
                continue;
            }
            bool carried = false;
            bool copy = false;
            for (const OrderCarried& c : w.carried) {
                carried = carried || (c.run == run && c.seq == seq);
                copy = copy || (c.run != run && c.seq == seq && c.payload == a.payload);
            }
            // A number an earlier run went past a window before without the
            // node taking it (in the life of the node's that heard it): that
            // run's request held back under it would be carried out late,
            // and the node cannot tell them apart.
            int life = 0;
            for (size_t i = 0; i < w.node_started.size(); ++i) {
                life = w.node_started[i] <= a.first_sent ? static_cast<int>(i) : life;
            }
            bool untaken_before = false;
            for (int earlier = 0; earlier < run && !untaken_before; ++earlier) {
                bool took = false;
                bool past = false;
                for (const OrderCarried& c : w.carried) {
                    if (c.run != earlier || c.life != life) {
                        continue;
                    }
                    took = took || c.seq == seq;
                    past = past || (static_cast<int32_t>(c.seq - seq) > 0 && c.at <= a.first_sent - kOrderWindow);
                }
                untaken_before = !took && past;
            }
            // The same as the node filed them: a run of the node's holding
            // an earlier run's requests went past the number a window before
            // without taking it (the docs' limit).
            std::map<uint32_t, std::pair<bool, bool>> node_runs;  // took it, went past it
            for (const OrderCarried& c : w.carried) {
                if (c.life != life || c.run >= run) {
                    continue;
                }
                node_runs[c.node_run];
            }
            for (const OrderCarried& c : w.carried) {
                const auto it = node_runs.find(c.node_run);
                if (c.life != life || it == node_runs.end()) {
                    continue;
                }
                it->second.first = it->second.first || c.seq == seq;
                it->second.second = it->second.second ||
                                    (static_cast<int32_t>(c.seq - seq) > 0 && c.at <= a.first_sent - kOrderWindow);
            }
            for (const auto& [node_run, took_past] : node_runs) {
                untaken_before = untaken_before || (!took_past.first && took_past.second);
            }
            if (untaken_before) {
                continue;
            }
            // A number an earlier run took whose request 0 never came (its
            // first requests all lost): the node heard that run begin
            // further on, and may have taken this run's first requests as
            // its own (the docs' limit).
            bool unseen_start_took = false;
            for (int earlier = 0; earlier < run && !unseen_start_took; ++earlier) {
                const auto asked_then = w.asked.find(earlier);
                if (asked_then == w.asked.end() ||
                    (asked_then->second.count(0) != 0 && asked_then->second.at(0).delivered != 0)) {
                    continue;
                }
                for (const OrderCarried& c : w.carried) {
                    unseen_start_took = unseen_start_took || (c.run == earlier && c.life == life && c.seq == seq);
                }
            }
            if (unseen_start_took) {
                continue;
            }
            // A restarted requester that the node still heard in its run
            // before (a window before, or since) cannot be told from an
            // attacker's held copies: it is served once the node's run
            // before has been quiet for a window (the docs' limit), a copy
            // of the run before's that the restarted one sent and the node
            // took into it included.
            bool heard_before = false;
            for (const OrderDelivery& d : w.deliveries) {
                heard_before = heard_before || (d.run < run && !d.held && d.outcome != OrderDelivery::SILENT &&
                                                d.at > a.first_sent - kOrderWindow);
            }
            std::set<std::pair<int, uint32_t>> runs_before;
            for (const OrderCarried& c : w.carried) {
                if (c.run < run) {
                    runs_before.insert({c.life, c.node_run});
                }
            }
            for (const OrderCarried& c : w.carried) {
                heard_before = heard_before || (c.run == run && c.at > a.first_sent - kOrderWindow &&
                                                runs_before.count({c.life, c.node_run}) != 0);
            }
            std::string why;
            if (!a.answered) {
                why = "never answered";
            } else if (!carried && !copy) {
                why = a.result == kRefused ? "refused" : "answered " + std::to_string(a.result) + ", never carried out";
            }
            if (heard_before) {
                if (!why.empty() && restart_waits != nullptr) {
                    ++*restart_waits;
                }
                continue;
            }
            if (!why.empty()) {
                faults.push_back({carried ? "not served: a request carried out, its copies not answered"
                                          : "not served: a request never carried out",
                                  "run " + std::to_string(run) + " #" + std::to_string(seq) + " " +
                                      describe_record(a.payload) + " first sent at " +
                                      std::to_string(seconds(a.first_sent)) + " s: " + why});
            }
        }
    }
    return faults;
}

// Standard output goes nowhere while a sweep runs: the guarantor's lines of
// thousands of cases would only slow it.
class Quiet {
public:
    Quiet() {
        fflush(stdout);
        _saved = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~Quiet() {
        fflush(stdout);
        dup2(_saved, STDOUT_FILENO);
        close(_saved);
    }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

private:
    int _saved = -1;
};

// Tallies a sweep's faults by kind and reports the first cases in full.
class Tally {
public:
    void add(const sweep::Sweep& cases, int index, const std::string& schedule, const std::vector<OrderFault>& faults,
             const std::vector<std::string>& story) {
        std::set<std::string> kinds;
        for (const OrderFault& f : faults) {
            kinds.insert(f.kind);
        }
        for (const std::string& kind : kinds) {
            ++_kinds[kind];
        }
        if (!faults.empty() && _seeds.size() < 40) {
            _seeds.push_back(cases.case_seed(index));
        }
        if (faults.empty() || ++_failed > 3) {
            return;
        }
        std::string text;
        std::map<std::string, int> shown;
        for (const OrderFault& f : faults) {
            if (shown[f.kind]++ < 2) {
                text += "\n  " + f.kind + ": " + f.text;
            }
        }
        for (const std::string& line : story) {
            text += "\n    " + line;
        }
        _reports.push_back(cases.describe(index) + "\n" + schedule + text);
    }
    void report(int cases) const {
        for (const std::string& r : _reports) {
            ADD_FAILURE() << r;
        }
        for (const auto& [kind, count] : _kinds) {
            ADD_FAILURE() << count << " of " << cases << " cases: " << kind;
        }
        if (_seeds.size() > 3) {
            std::string seeds;
            for (uint64_t seed : _seeds) {
                seeds += " " + std::to_string(seed);
            }
            ADD_FAILURE() << "the seeds of the failing cases, each for ORVANTA_SWEEP_CASES=1:" << seeds;
        }
    }

private:
    int _failed = 0;
    std::map<std::string, int> _kinds;
    std::vector<std::string> _reports;
    std::vector<uint64_t> _seeds;
};

// ---- every schedule of a small world

// How one request of a small world's scripts crosses the link.
enum Hold : uint8_t {
    SENT,          // every send goes through
    FIRST_LATE,    // its first send is held and let through late
    WHOLE_AMID,    // every send is held; the first is let through amid the last run
    WHOLE_LATE,    // the same, a window and more into the last run
    WHOLE_NEVER,   // every send is held for good: the requester saw it fail
    HOLDS,
};
const char* const kHoldNames[] = {"sent", "first send late", "held, amid", "held, late", "held for good"};

struct SmallWorld {
    const char* name;
    std::vector<std::vector<Bytes>> scripts;
    std::vector<uint8_t> tags;
    int in_flight;
    int node_restart;  // 0 none, 1 just before the last run, 2 in the last run
};

std::vector<SmallWorld> small_worlds() {
    const std::vector<Bytes> a{read_of(1, 'a'), set_of(1, 11), set_of(1, 12)};
    const std::vector<Bytes> b{read_of(1, 'b'), set_of(1, 21), set_of(1, 22)};
    const std::vector<Bytes> prefix{read_of(1, 'a'), set_of(1, 11), set_of(1, 23)};
    const std::vector<Bytes> a3{set_of(1, 11), act_of(1)};
    const std::vector<Bytes> b3{set_of(1, 21), set_of(1, 22)};
    const std::vector<Bytes> c3{read_of(1, 'c'), set_of(1, 31)};
    // The restarted requester asks its run before's request 1 again.
    const std::vector<Bytes> r{read_of(1, 'a'), read_of(2, 'a'), set_of(1, 12), set_of(1, 14)};
    const std::vector<Bytes> repeat{set_of(1, 13), read_of(2, 'a'), read_of(1, 'r')};
    std::vector<SmallWorld> worlds;
    for (int in_flight : {1, 4}) {
        worlds.push_back({"two runs, other scripts", {a, b}, {'a', 'b'}, in_flight, 0});
        worlds.push_back({"two runs, the same script", {a, a}, {'a', 'a'}, in_flight, 0});
        worlds.push_back({"two runs, the same start", {a, prefix}, {'a', 'b'}, in_flight, 0});
        worlds.push_back({"two runs, the node restarts before the second", {a, b}, {'a', 'b'}, in_flight, 1});
        worlds.push_back({"two runs, the node restarts in the second", {a, b}, {'a', 'b'}, in_flight, 2});
        worlds.push_back({"three runs, other scripts", {a3, b3, c3}, {'a', 'b', 'c'}, in_flight, 0});
        worlds.push_back({"three runs, the same script", {a3, a3, a3}, {'a', 'a', 'a'}, in_flight, 0});
    }
    worlds.push_back({"two runs, the second repeats the first's request 1", {r, repeat}, {'a', 'r'}, 4, 0});
    return worlds;
}

// The schedules of one small world: a hold for each of its requests, and
// the order in which those let through at the same time come.
class SmallSchedules {
public:
    explicit SmallSchedules(const SmallWorld& world) {
        for (size_t run = 0; run < world.scripts.size(); ++run) {
            _requests += world.scripts[run].size();
        }
        size_t vectors = 1;
        for (size_t i = 0; i < _requests; ++i) {
            vectors *= HOLDS;
        }
        uint64_t total = 0;
        _first.reserve(vectors);
        for (size_t v = 0; v < vectors; ++v) {
            _first.push_back(total);
            total += orders(holds_of(v));
        }
        _count = total;
    }
    uint64_t count() const { return _count; }

    // The holds and, per time a held send is let through, the requests (in
    // script order: run, then number) in the order they come.
    struct Schedule {
        std::vector<Hold> holds;
        std::vector<size_t> amid;
        std::vector<size_t> late;
    };
    Schedule at(uint64_t index) const {
        const size_t v = static_cast<size_t>(std::upper_bound(_first.begin(), _first.end(), index) -
                                             _first.begin()) - 1;
        Schedule s;
        s.holds = holds_of(v);
        for (size_t i = 0; i < s.holds.size(); ++i) {
            if (s.holds[i] == WHOLE_AMID) {
                s.amid.push_back(i);
            } else if (s.holds[i] == FIRST_LATE || s.holds[i] == WHOLE_LATE) {
                s.late.push_back(i);
            }
        }
        uint64_t rest = index - _first[v];
        permute(s.amid, rest);
        permute(s.late, rest);
        return s;
    }

private:
    std::vector<Hold> holds_of(size_t v) const {
        std::vector<Hold> holds(_requests);
        for (size_t i = 0; i < _requests; ++i) {
            holds[i] = static_cast<Hold>(v % HOLDS);
            v /= HOLDS;
        }
        return holds;
    }
    static uint64_t factorial(size_t n) { return n <= 1 ? 1 : n * factorial(n - 1); }
    static uint64_t orders(const std::vector<Hold>& holds) {
        size_t amid = 0;
        size_t late = 0;
        for (Hold h : holds) {
            amid += h == WHOLE_AMID;
            late += h == FIRST_LATE || h == WHOLE_LATE;
        }
        return factorial(amid) * factorial(late);
    }
    // The permutation numbered by the low digits of `rest` (which loses them).
    static void permute(std::vector<size_t>& items, uint64_t& rest) {
        std::vector<size_t> pool = items;
        items.clear();
        while (!pool.empty()) {
            const size_t pick = static_cast<size_t>(rest % pool.size());
            rest /= pool.size();
            items.push_back(pool[pick]);
            pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(pick));
        }
    }

    size_t _requests = 0;
    std::vector<uint64_t> _first;
    uint64_t _count = 0;
};

constexpr Time kRunLength = 7 * kSecond;
constexpr Time kAmid = 1500000;
constexpr Time kLate = 14 * kSecond;

// One who holds sends of the small world's requests as a schedule says; the
// link itself is clean, 10 ms each way.
class HoldingLink : public OrderLink {
public:
    HoldingLink(const SmallWorld& world, const SmallSchedules::Schedule& schedule, Time last_run)
        : _schedule(schedule), _last_run(last_run) {
        size_t index = 0;
        for (size_t run = 0; run < world.scripts.size(); ++run) {
            for (size_t seq = 0; seq < world.scripts[run].size(); ++seq) {
                _index[{static_cast<int>(run), static_cast<uint32_t>(seq)}] = index++;
            }
        }
    }
    void on_send(OrderWorld& world, const OrderSend& send) override {
        constexpr Time kDelay = 10000;
        const auto it = _index.find({send.run, send.seq});
        const Hold hold = it == _index.end() ? SENT : _schedule.holds[it->second];
        const bool held = hold == FIRST_LATE ? send.index == 0 : hold != SENT;
        if (!held) {
            world.deliver_at(world.now + kDelay, send);
            return;
        }
        if (send.index != 0 || hold == WHOLE_NEVER) {
            return;
        }
        const bool amid = hold == WHOLE_AMID;
        const std::vector<size_t>& order = amid ? _schedule.amid : _schedule.late;
        const Time rank = static_cast<Time>(std::find(order.begin(), order.end(), it->second) - order.begin());
        OrderSend late = send;
        late.held = true;
        const Time slot = _last_run + (amid ? kAmid : kLate) + rank * 1000;
        world.deliver_at(std::max(slot, world.now + 200000 + rank * 1000), late);
    }
    void on_answer(OrderWorld& world, int run, const Bytes& bytes) override {
        world.answer_at(world.now + 10000, run, bytes);
    }

private:
    const SmallSchedules::Schedule& _schedule;
    Time _last_run;
    std::map<std::pair<int, uint32_t>, size_t> _index;
};

OrderPlan small_plan(const SmallWorld& world) {
    OrderPlan plan;
    for (size_t run = 0; run < world.scripts.size(); ++run) {
        OrderRunPlan r;
        r.script = world.scripts[run];
        r.read_tag = world.tags[run];
        plan.runs.push_back(r);
        if (run > 0) {
            plan.restarts.push_back(kOrderStart + static_cast<Time>(run) * kRunLength);
        }
    }
    plan.in_flight = world.in_flight;
    const Time last = kOrderStart + static_cast<Time>(world.scripts.size() - 1) * kRunLength;
    if (world.node_restart == 1) {
        plan.node_restarts.push_back(last - 200000);
    } else if (world.node_restart == 2) {
        plan.node_restarts.push_back(last + 5 * kSecond);
    }
    plan.end = last + 30 * kSecond;
    return plan;
}

std::string describe(const SmallWorld& world, const SmallSchedules::Schedule& s) {
    std::ostringstream out;
    out << world.name << ", " << world.in_flight << " in flight:";
    size_t i = 0;
    for (size_t run = 0; run < world.scripts.size(); ++run) {
        for (size_t seq = 0; seq < world.scripts[run].size(); ++seq, ++i) {
            out << "\n  run " << run << " #" << seq << " " << describe_record(world.scripts[run][seq]) << ": "
                << kHoldNames[s.holds[i]];
        }
    }
    return out.str();
}

// One case of a sweep: its world, its faults and, run alone, its story.
struct CaseResult {
    std::vector<OrderFault> faults;
    std::vector<std::string> story;
};

CaseResult run_small(const SmallWorld& world, const SmallSchedules::Schedule& schedule, bool tell) {
    const OrderPlan plan = small_plan(world);
    HoldingLink link(world, schedule, plan.restarts.back());
    OrderWorld w(plan, link, 0);
    w.tell = tell;
    w.run();
    const Time served_from = w.attacker_last < 0 ? 0 : w.attacker_last + kOrderWindow;
    return CaseResult{check_order(w, served_from), w.story};
}

TEST(GuarantorOrderSweep, EveryScheduleOfASmallWorldKeepsTheOrder) {
    const std::vector<SmallWorld> worlds = small_worlds();
    std::vector<SmallSchedules> schedules;
    uint64_t total = 0;
    for (const SmallWorld& world : worlds) {
        schedules.emplace_back(world);
        total += schedules.back().count();
    }
    // The long form walks every schedule; the short one a spread of them
    // from the seed on (case i is schedule (seed + i) * P mod the count).
    sweep::Sweep cases("request order, every schedule of a small world", 150, static_cast<int>(total));
    // A multiplier prime to the count, so that the long form meets each once.
    uint64_t spread = 1000003;
    while (std::gcd(spread, total) != 1) {
        spread += 2;
    }
    Tally tally;
    {
        std::unique_ptr<Quiet> quiet = cases.cases() == 1 ? nullptr : std::make_unique<Quiet>();
        for (int i = 0; i < cases.cases(); ++i) {
            uint64_t n = static_cast<uint64_t>((static_cast<unsigned __int128>(cases.case_seed(i) % total) * spread) %
                                               total);
            size_t k = 0;
            while (n >= schedules[k].count()) {
                n -= schedules[k].count();
                ++k;
            }
            const SmallSchedules::Schedule s = schedules[k].at(n);
            const CaseResult result = run_small(worlds[k], s, cases.cases() == 1);
            tally.add(cases, i, describe(worlds[k], s), result.faults, result.story);
        }
    }
    std::printf("%llu schedules in all\n", static_cast<unsigned long long>(total));
    tally.report(cases.cases());
}

// ---- an honest requester on a lossy link

struct HonestLinkPlan {
    double loss_out = 0;     // of the requester's sends
    double loss_in = 0;      // of the node's answers
    double duplicate = 0;    // a packet comes twice
    Time delay = 0;          // the longest plain delay
    double late = 0;         // the share of packets delayed further
    Time late_by = 0;        // the longest further delay, within the window
};

class LossyLink : public OrderLink {
public:
    LossyLink(const HonestLinkPlan& plan, std::mt19937_64& rng) : _plan(plan), _rng(rng) {}
    void on_send(OrderWorld& world, const OrderSend& send) override {
        if (sweep::draw_chance(_rng, _plan.loss_out)) {
            return;
        }
        const int copies = sweep::draw_chance(_rng, _plan.duplicate) ? 2 : 1;
        for (int i = 0; i < copies; ++i) {
            world.deliver_at(world.now + delay(), send);
        }
    }
    void on_answer(OrderWorld& world, int run, const Bytes& bytes) override {
        if (sweep::draw_chance(_rng, _plan.loss_in)) {
            return;
        }
        const int copies = sweep::draw_chance(_rng, _plan.duplicate) ? 2 : 1;
        for (int i = 0; i < copies; ++i) {
            world.answer_at(world.now + delay(), run, bytes);
        }
    }

private:
    Time delay() {
        Time d = sweep::draw(_rng, 0, _plan.delay);
        if (sweep::draw_chance(_rng, _plan.late)) {
            d += sweep::draw(_rng, 0, _plan.late_by);
        }
        return d;
    }
    const HonestLinkPlan& _plan;
    std::mt19937_64& _rng;
};

struct HonestCase {
    OrderPlan plan;
    HonestLinkPlan link;
    std::vector<std::string> relations;
};

std::vector<Bytes> draw_script(std::mt19937_64& rng, uint8_t tag) {
    std::vector<Bytes> script;
    const int length = static_cast<int>(sweep::draw(rng, 3, 24));
    for (int i = 0; i < length; ++i) {
        const int kind = static_cast<int>(sweep::draw(rng, 0, 5));
        const uint8_t key = static_cast<uint8_t>(sweep::draw(rng, 1, 3));
        if (kind <= 1) {
            script.push_back(read_of(key, tag));
        } else if (kind <= 4) {
            script.push_back(set_of(key, static_cast<uint8_t>(sweep::draw(rng, 1, 200))));
        } else {
            script.push_back(act_of(static_cast<uint8_t>(sweep::draw(rng, 0, 200))));
        }
    }
    return script;
}

HonestCase draw_honest(std::mt19937_64& rng) {
    HonestCase c;
    const int runs = static_cast<int>(sweep::draw(rng, 1, 7));
    Time at = kOrderStart;
    for (int run = 0; run < runs; ++run) {
        OrderRunPlan r;
        r.read_tag = static_cast<uint8_t>(run);
        r.read_every = sweep::draw(rng, 1, 6) * kSecond / 2;
        r.think = sweep::draw_chance(rng, 0.5) ? 0 : sweep::draw(rng, 0, kSecond);
        if (run == 0) {
            r.script = draw_script(rng, r.read_tag);
            c.relations.push_back("a script of its own");
        } else {
            // The same start-up again, its beginning, or another one.
            const OrderRunPlan& before = c.plan.runs.back();
            switch (sweep::draw(rng, 0, 2)) {
                case 0:
                    r.script = before.script;
                    r.read_tag = before.read_tag;
                    c.relations.push_back("the same script");
                    break;
                case 1: {
                    const size_t keep = static_cast<size_t>(sweep::draw(rng, 1, static_cast<int64_t>(before.script.size())));
                    r.script.assign(before.script.begin(), before.script.begin() + static_cast<std::ptrdiff_t>(keep));
                    const std::vector<Bytes> rest = draw_script(rng, r.read_tag);
                    r.script.insert(r.script.end(), rest.begin(), rest.end());
                    c.relations.push_back("the same first " + std::to_string(keep) + " requests");
                    break;
                }
                default:
                    r.script = draw_script(rng, r.read_tag);
                    c.relations.push_back("another script");
                    break;
            }
            c.plan.restarts.push_back(at);
        }
        c.plan.runs.push_back(r);
        at += sweep::draw(rng, 5, 40) * kSecond;
    }
    c.plan.in_flight = static_cast<int>(sweep::draw(rng, 1, 4));
    if (sweep::draw_chance(rng, 0.15)) {
        c.plan.node_restarts.push_back(sweep::draw(rng, kOrderStart + kSecond, at));
    }
    c.plan.end = at + sweep::draw(rng, 5, 30) * kSecond;
    c.link.loss_out = sweep::draw_real(rng, 0, 0.2);
    c.link.loss_in = sweep::draw_real(rng, 0, 0.2);
    c.link.duplicate = sweep::draw_real(rng, 0, 0.1);
    c.link.delay = sweep::draw(rng, 0, 250000);
    c.link.late = sweep::draw_real(rng, 0, 0.2);
    c.link.late_by = sweep::draw(rng, 0, 2 * kSecond);
    return c;
}

std::string describe(const HonestCase& c) {
    std::ostringstream out;
    out << c.plan.in_flight << " in flight, loss " << c.link.loss_out << " out and " << c.link.loss_in
        << " back, duplicates " << c.link.duplicate << ", delay up to " << c.link.delay / 1000 << " ms, "
        << c.link.late << " of packets later by up to " << c.link.late_by / 1000 << " ms";
    for (size_t run = 0; run < c.plan.runs.size(); ++run) {
        out << "\n  run " << run << (run == 0 ? "" : " from " + std::to_string(seconds(c.plan.restarts[run - 1])) + " s")
            << ", " << c.relations[run] << ":";
        for (const Bytes& b : c.plan.runs[run].script) {
            out << " " << describe_record(b);
        }
    }
    for (Time t : c.plan.node_restarts) {
        out << "\n  the node restarts at " << seconds(t) << " s";
    }
    return out.str();
}

// What the answers say and what is carried out is checked on every case. A
// request of the honest requester that the node holds off or refuses where
// it cannot tell it from a held one of a run before (among restarts of the
// requester that repeat its first requests, or a restart of the node) is
// counted: a sweep may leave at most one in ten thousand unserved (five in
// the short form's), and the long form's count is the docs'. So is the
// share of sets answered as left to a newer request's setting.
TEST(GuarantorOrderSweep, AnHonestRequesterIsServedOnALossyLink) {
    sweep::Sweep cases("request order, an honest requester", 60, 20000);
    Tally tally;
    Tally unserved;
    size_t requests = 0;
    size_t not_served = 0;
    size_t sets = 0;
    size_t declined = 0;
    size_t restart_waits = 0;
    {
        std::unique_ptr<Quiet> quiet = cases.cases() == 1 ? nullptr : std::make_unique<Quiet>();
        for (int i = 0; i < cases.cases(); ++i) {
            std::mt19937_64 rng = cases.rng(i);
            const HonestCase c = draw_honest(rng);
            LossyLink link(c.link, rng);
            OrderWorld w(c.plan, link, cases.case_seed(i));
            w.tell = cases.cases() == 1;
            w.run();
            std::vector<OrderFault> faults = check_order(w, 0, &restart_waits);
            std::vector<OrderFault> served;
            for (auto it = faults.begin(); it != faults.end();) {
                if (it->kind.rfind("not served", 0) == 0) {
                    served.push_back(*it);
                    it = faults.erase(it);
                } else {
                    ++it;
                }
            }
            for (const auto& [run, asked] : w.asked) {
                requests += asked.size();
            }
            for (const OrderCarried& done : w.carried) {
                sets += done.payload[0] == ORDER_SET ? 1 : 0;
                declined += done.payload[0] == ORDER_SET && !done.applied ? 1 : 0;
            }
            not_served += served.size();
            tally.add(cases, i, describe(c), faults, w.story);
            unserved.add(cases, i, describe(c), served, w.story);
        }
    }
    tally.report(cases.cases());
    std::printf("%zu of %zu requests not served\n", not_served, requests);
    std::printf("%zu of %zu requests not served as a restart's while its run before was heard\n", restart_waits,
                requests);
    std::printf("%zu of %zu sets carried out left their state as a newer request set it\n", declined, sets);
    const double allowed = std::max(5.0, 1e-4 * static_cast<double>(requests));
    if (cases.cases() == 1 || static_cast<double>(not_served) > allowed) {
        unserved.report(cases.cases());
    }
}


// ---- scenes of a delaying attacker

// A clean link (10 ms each way) on which an attacker holds the sends of
// chosen requests and lets their first held send through later, in a chosen
// order, 1 ms apart.
class SceneLink : public OrderLink {
public:
    struct Held {
        int run;
        uint32_t seq;
        bool every_send;  // false: the send goes through, and a copy is kept
        Time at = 0;      // when it is let through; 0: with the others
    };
    SceneLink(std::vector<Held> held, Time release_at) : _held(std::move(held)), _release_at(release_at) {}
    void on_send(OrderWorld& world, const OrderSend& send) override {
        constexpr Time kDelay = 10000;
        for (size_t i = 0; i < _held.size(); ++i) {
            const Held& h = _held[i];
            if (h.run != send.run || h.seq != send.seq) {
                continue;
            }
            if (send.index == 0) {
                OrderSend late = send;
                late.held = true;
                world.deliver_at(h.at != 0 ? h.at : _release_at + static_cast<Time>(i) * 1000, late);
            }
            if (h.every_send) {
                return;
            }
        }
        world.deliver_at(world.now + kDelay, send);
    }
    void on_answer(OrderWorld& world, int run, const Bytes& bytes) override {
        world.answer_at(world.now + 10000, run, bytes);
    }

private:
    std::vector<Held> _held;
    Time _release_at;
};

// What the node carried out of one run's number, the last time.
const OrderCarried* carried_of(const OrderWorld& w, int run, uint32_t seq) {
    const OrderCarried* found = nullptr;
    for (const OrderCarried& c : w.carried) {
        if (c.run == run && c.seq == seq) {
            found = &c;
        }
    }
    return found;
}

std::string story_of(const OrderWorld& w) {
    std::string text;
    for (const std::string& line : w.story) {
        text += "\n  " + line;
    }
    return text;
}

constexpr uint8_t kX = 1;
constexpr uint8_t kY = 2;
constexpr uint8_t kListing = 9;

// A ground that sets X in a run whose later sends are all held, restarts
// 5 s later, asks the same listing first and then sets X every 0.5 s (and Y
// once, held). While it is still asking, the attacker lets through a held
// copy of its request 0, the run before's held sets, then the held set of
// Y: a run no honest ground could have begun (its first sets after request 0
// came before the vehicle answered anything of it), so none of them is
// carried out; X stays as the newest set asked and Y is never set.
TEST(GuarantorOrderScene, HeldSendsWhileTheGroundAsksBeginNoRun) {
    OrderPlan plan;
    OrderRunPlan before;
    before.script.push_back(read_of(kListing, 'l'));
    for (uint8_t n = 1; n <= 12; ++n) {
        before.script.push_back(set_of(kX, static_cast<uint8_t>(100 + n)));
    }
    before.read_every = 3600 * kSecond;
    OrderRunPlan after;
    after.script.push_back(read_of(kListing, 'l'));
    for (uint8_t n = 1; n <= 40; ++n) {
        after.script.push_back(n == 10 ? set_of(kY, 77) : set_of(kX, n));
    }
    after.pace = kSecond / 2;
    after.read_every = kSecond / 2;
    after.read_tag = 'r';
    plan.runs = {before, after};
    plan.restarts = {kOrderStart + 5 * kSecond};
    plan.in_flight = 4;
    const Time release = kOrderStart + 25 * kSecond + 600000;
    plan.end = release + 20 * kSecond;
    std::vector<SceneLink::Held> held{{1, 0, false}};
    for (uint32_t seq : {6u, 7u, 8u, 9u, 11u, 12u}) {
        held.push_back({0, seq, true});
    }
    held.push_back({1, 10, true});
    SceneLink link(held, release);
    OrderWorld w(plan, link, 0);
    w.tell = true;
    w.run();
    const std::string story = story_of(w);
    ASSERT_NE(carried_of(w, 1, 40), nullptr) << story;
    EXPECT_EQ(w.node->states[kX], 40) << story;
    EXPECT_EQ(w.node->states.count(kY), 0u) << story;
    for (uint32_t seq : {6u, 7u, 8u, 9u, 11u, 12u}) {
        EXPECT_EQ(carried_of(w, 0, seq), nullptr) << "#" << seq << story;
    }
    EXPECT_EQ(carried_of(w, 1, 10), nullptr) << story;
}

// ---- a delaying attacker on a lossy link, at the size of the node's own state

// The order's own rules, checked on every case it can decide: no set is
// carried out more than a window after a newer request of its own run was
// taken, and none changes a state after a newer request (of its run, or of a
// later run) changed it; but where the node cannot tell: what it heard
// before a restart of its own, and a requester quiet for a window before.
// The same faults where the node could have told.
const char* const kPastItsWindowDecidable = "carried out past the window of its run, where no honest ground sends it";
const char* const kTurnedBackDecidable = "a setting turned back, where no honest ground asks it";

// Whether an honest ground could have asked what the node carried out, so
// that no node can tell it from what it did: the same deliveries and answers
// at the node up to then, the requester's sends as early as its in-flight
// bound lets them go, every answer the node sent reaching it at once, and
// an attacker holding back the rest. A request may be read as any run's
// that asked it alike; as a run's the requester really ran, asking it under
// the number instead of its own (its own under it had not reached the
// node); as a restart's, newer than all, begun once nothing that came
// later can have been sent; or as the node filed it, its runs the
// requester's one after another. A reading explains a request the node
// carried out when that run had not gone past its number a window before,
// and no setting the node kept before it is newer in every reading. Each
// reading is a world an honest ground makes: what one explains, no node
// can tell. What none explains is counted as what the node could have
// told; a reading not tried here may still explain some of it, so that
// count is a bound from above.
class HonestReadings {
public:
    using RunsOf = std::function<std::vector<int>(const OrderCarried&)>;
    HonestReadings(const OrderWorld& w, RunsOf runs_of) : _w(w), _runs_of(std::move(runs_of)) {}

    bool explains(const OrderCarried& r) const {
        if (restart_sends(r)) {
            return true;
        }
        for (int run : readings(r, r.at)) {
            if (!past_window_as(r, run) && !turned_back_as(r, run)) {
                return true;
            }
        }
        return node_reading_explains(r);
    }

    // The node's own reading: each run it made one run of the requester's,
    // one after another in the order it made them, what it took into them
    // theirs (one record under a number, each sent before it was taken),
    // what it answered under their other numbers theirs or held back, and
    // everything else held back; each begun once the one before can have
    // sent the last it took, the first as the node started (knowing
    // nothing of the numbers below its first).
    bool node_reading_explains(const OrderCarried& r) const {
        for (const OrderCarried& c : _w.carried) {
            if (&c == &r) {
                break;
            }
            if (c.life != r.life) {
                continue;
            }
            if (c.node_run == r.node_run && static_cast<int32_t>(c.seq - r.seq) > 0 && c.at <= r.at - kOrderWindow) {
                return false;
            }
            const bool newer =
                c.node_run > r.node_run || (c.node_run == r.node_run && static_cast<int32_t>(c.seq - r.seq) > 0);
            if (r.applied && c.applied && c.payload[1] == r.payload[1] && newer) {
                return false;
            }
        }
        // Each run of the node's: under each number it took, the record and
        // when it was first taken.
        std::map<uint32_t, std::map<uint32_t, std::pair<Bytes, Time>>> runs;
        for (const OrderCarried& c : _w.carried) {
            if (c.life != r.life || c.at > r.at) {
                continue;
            }
            const auto [it, fresh] = runs[c.node_run].emplace(c.seq, std::make_pair(c.payload, c.at));
            if (!fresh && it->second.first != c.payload) {
                return false;
            }
        }
        Time start = _w.node_started[static_cast<size_t>(r.life)];
        bool first_run = true;
        for (const auto& entry : runs) {
            const auto& taken = entry.second;
            // Under a number it took, that record; under another, any the
            // node answered may have been its own.
            auto mine = [&taken, &r](uint32_t n, const OrderDelivery& d) {
                const auto it = taken.find(n);
                return d.life == r.life && (it == taken.end() || it->second.first == d.payload);
            };
            const uint32_t low = first_run ? taken.begin()->first : 0;
            const uint32_t high = taken.rbegin()->first;
            const std::vector<Time> sent = earliest_all(start, low, high, r.at, mine);
            for (const auto& [seq, record] : taken) {
                if (sent[seq - low] > record.second) {
                    return false;
                }
            }
            start = sent.back();
            first_run = false;
        }
        return true;
    }

private:
    static constexpr Time kInf = std::numeric_limits<Time>::max() / 4;
    // A request fails only once all its sends timed out.
    static constexpr Time kLifetime = static_cast<Time>(MAX_REQUEST_RETRIES + 1) * kTimeout + 1;

    Time start_of(size_t run) const { return run == 0 ? kOrderStart : _w.plan.restarts[run - 1]; }
    Time stop_of(size_t run) const { return run + 1 < _w.plan.runs.size() ? _w.plan.restarts[run] : kInf; }

    // The earliest the requester, begun at `from`, sends each number from
    // `first` to `last` (those below `first` done before it began; past `t`,
    // kInf): 4 in flight at most, so a number goes once all but 3 before it
    // were answered (a delivery that `mine` owns, answered after the number
    // was sent) or had failed.
    std::vector<Time> earliest_all(Time from, uint32_t first, uint32_t last, Time t,
                                   const std::function<bool(uint32_t, const OrderDelivery&)>& mine) const {
        std::vector<Time> sent;
        std::vector<Time> resolved;
        Time at = from;
        for (uint32_t n = first; static_cast<int32_t>(last - n) >= 0; ++n) {
            if (resolved.size() >= REQUESTS_IN_FLIGHT) {
                std::vector<Time> sorted = resolved;
                std::nth_element(sorted.begin(), sorted.begin() + (REQUESTS_IN_FLIGHT - 1), sorted.end(),
                                 std::greater<Time>());
                at = std::max(at, sorted[REQUESTS_IN_FLIGHT - 1]);
            }
            if (at > t) {
                sent.resize(last - first + 1, kInf);
                return sent;
            }
            sent.push_back(at);
            Time done = at + kLifetime;
            auto d = std::lower_bound(_w.deliveries.begin(), _w.deliveries.end(), at,
                                      [](const OrderDelivery& x, Time when) { return x.at < when; });
            for (; d != _w.deliveries.end() && d->at < t && d->at < done; ++d) {
                if (d->seq == n && d->outcome != OrderDelivery::SILENT && mine(n, *d)) {
                    done = d->at;
                }
            }
            resolved.push_back(done);
        }
        return sent;
    }

    // The earliest the requester, begun at `from`, sends number `seq`.
    Time earliest(Time from, uint32_t seq, Time t,
                  const std::function<bool(uint32_t, const OrderDelivery&)>& mine) const {
        return earliest_all(from, 0, seq, t, mine).back();
    }

    // `x` as a request of `run`, which really ran, instead of its own under
    // x's number: that had not reached the node (since it last started)
    // before `until`, and the run can have sent the number by then.
    bool fits_as(const OrderCarried& x, int run, Time until) const {
        const size_t index = static_cast<size_t>(run);
        if (start_of(index) > x.at) {
            return false;
        }
        for (const OrderDelivery& d : _w.deliveries) {
            if (d.life == x.life && d.at <= until && d.run == run && d.seq == x.seq) {
                return false;
            }
        }
        const std::map<uint32_t, OrderAsked> none;
        const auto it = _w.asked.find(run);
        const std::map<uint32_t, OrderAsked>& asked = it != _w.asked.end() ? it->second : none;
        const Time at = earliest(start_of(index), x.seq, x.at, [&](uint32_t seq, const OrderDelivery& d) {
            const auto a = asked.find(seq);
            return a != asked.end() && a->second.first_sent <= x.at && a->second.payload == d.payload;
        });
        return at <= std::min(x.at, stop_of(index));
    }

    // The runs `x` may be read as: those that asked it alike, and those it
    // fits as another record under the number.
    std::vector<int> readings(const OrderCarried& x, Time until) const {
        std::vector<int> runs = _runs_of(x);
        for (size_t run = 0; run < _w.plan.runs.size(); ++run) {
            const int candidate = static_cast<int>(run);
            if (std::find(runs.begin(), runs.end(), candidate) == runs.end() && fits_as(x, candidate, until)) {
                runs.push_back(candidate);
            }
        }
        return runs;
    }

    // The run took a newer number of its own a window before.
    bool past_window_as(const OrderCarried& r, int run) const {
        for (const OrderCarried& c : _w.carried) {
            if (c.life == r.life && c.run == run && static_cast<int32_t>(c.seq - r.seq) > 0 &&
                c.at <= r.at - kOrderWindow) {
                return true;
            }
        }
        return false;
    }

    // A setting the node kept before r, newer than r read as `run`'s in
    // every reading of its own.
    bool turned_back_as(const OrderCarried& r, int run) const {
        if (!r.applied) {
            return false;
        }
        for (const OrderCarried& c : _w.carried) {
            if (&c == &r) {
                break;
            }
            if (c.life != r.life || !c.applied || c.payload[1] != r.payload[1]) {
                continue;
            }
            bool newer = true;
            for (int cr : readings(c, r.at)) {
                newer = newer && (cr > run || (cr == run && static_cast<int32_t>(c.seq - r.seq) > 0));
            }
            if (newer) {
                return true;
            }
        }
        return false;
    }

    // A restart begun once the last thing that came before r can have been
    // sent (each run's newest number that came, as early as its answers
    // let it go): what came since under its numbers below r's may be its
    // own.
    bool restart_sends(const OrderCarried& r) const {
        std::map<int, uint32_t> newest;
        for (const OrderDelivery& d : _w.deliveries) {
            if (d.at >= r.at) {
                break;
            }
            newest[d.run] = std::max(newest[d.run], d.seq);
        }
        Time began = kOrderStart;
        for (const auto& [run, seq] : newest) {
            const std::map<uint32_t, OrderAsked>& asked = _w.asked.at(run);
            auto its_own = [&asked](uint32_t n, const OrderDelivery& d) {
                const auto a = asked.find(n);
                return a != asked.end() && a->second.payload == d.payload;
            };
            began = std::max(began, earliest(start_of(static_cast<size_t>(run)), seq, r.at, its_own));
        }
        return earliest(began, r.seq, r.at, [](uint32_t, const OrderDelivery&) { return true; }) <= r.at;
    }

    const OrderWorld& _w;
    RunsOf _runs_of;
};

std::vector<OrderFault> check_safe(const OrderWorld& w) {
    std::vector<OrderFault> faults;
    auto name = [](const OrderCarried& c) {
        return "run " + std::to_string(c.run) + " #" + std::to_string(c.seq) + " " + describe_record(c.payload) +
               " at " + std::to_string(seconds(c.at)) + " s";
    };
    // Sent before the node's last restart, or after the ground was quiet
    // for a window (the docs' limit: it may have restarted anywhere): left
    // out where an honest ground explains it.
    auto undecidable = [&](const OrderCarried& r) {
        const OrderAsked& asked = w.asked.at(r.run).at(r.seq);
        if (r.life > 0 && asked.first_sent < w.node_started[static_cast<size_t>(r.life)]) {
            return true;
        }
        for (const OrderCarried& c : w.carried) {
            if (c.life == r.life && c.at < r.at && c.at >= r.at - kOrderWindow) {
                return false;
            }
        }
        return true;
    };
    // A request that several runs asked alike (number and record) is any
    // of theirs to the node: it is judged as the one the rules favour.
    const HonestReadings::RunsOf runs_of = [&](const OrderCarried& r) {
        std::vector<int> runs;
        for (const auto& [run, asked] : w.asked) {
            const auto it = asked.find(r.seq);
            if (it != asked.end() && it->second.payload == r.payload) {
                runs.push_back(run);
            }
        }
        return runs;
    };
    const HonestReadings honest(w, runs_of);
    for (size_t i = 0; i < w.carried.size(); ++i) {
        const OrderCarried& r = w.carried[i];
        // A read changes nothing, and a set left out (answered 1) neither.
        if (r.payload[0] == ORDER_READ || (r.payload[0] == ORDER_SET && !r.applied) ||
            (undecidable(r) && honest.explains(r))) {
            continue;
        }
        const std::vector<int> r_runs = runs_of(r);
        // Past the window of its run, whichever of its runs it is taken for.
        const OrderCarried* past = nullptr;
        for (int run : r_runs) {
            past = nullptr;
            for (size_t j = 0; j < i && past == nullptr; ++j) {
                const OrderCarried& c = w.carried[j];
                if (c.life == r.life && c.run == run && static_cast<int32_t>(c.seq - r.seq) > 0 &&
                    c.at <= r.at - kOrderWindow) {
                    past = &c;
                }
            }
            if (past == nullptr) {
                break;
            }
        }
        if (past != nullptr) {
            faults.push_back({!honest.explains(r) ? kPastItsWindowDecidable : "carried out past the window of its run",
                              name(r) + ", after " + name(*past)});
            continue;
        }
        if (!r.applied) {
            continue;
        }
        // A setting turned back: a set of the same key that is newer than r
        // whichever runs asked either changed it before.
        for (size_t j = 0; j < i; ++j) {
            const OrderCarried& c = w.carried[j];
            if (c.life != r.life || !c.applied || c.payload[1] != r.payload[1]) {
                continue;
            }
            bool newer = true;
            for (int cr : runs_of(c)) {
                for (int rr : r_runs) {
                    newer = newer && (cr > rr || (cr == rr && static_cast<int32_t>(c.seq - r.seq) > 0));
                }
            }
            if (newer) {
                faults.push_back({!honest.explains(r) ? kTurnedBackDecidable : "a setting turned back",
                                  name(r) + ", after " + name(c)});
                break;
            }
        }
    }
    return faults;
}

// An attacker on a lossy link: it holds sends of some requests (every send,
// or the first only) and lets each held one through once, at any time later.
struct AttackPlan {
    HonestLinkPlan link;
    double hold = 0;        // the share of requests whose sends it holds
    double hold_first = 0;  // the same for a run's first four requests
    double whole = 0;       // of those, the share whose every send it holds
    Time longest = 0;       // how long it holds one at most
};

class AttackLink : public OrderLink {
public:
    AttackLink(const AttackPlan& plan, std::mt19937_64& rng) : _plan(plan), _honest(plan.link, rng), _rng(rng) {}
    void on_send(OrderWorld& world, const OrderSend& send) override {
        if (send.index == 0) {
            const double share = send.seq < REQUESTS_IN_FLIGHT ? _plan.hold_first : _plan.hold;
            const bool held = sweep::draw_chance(_rng, share);
            _whole[{send.run, send.seq}] = held && sweep::draw_chance(_rng, _plan.whole);
            if (held) {
                OrderSend late = send;
                late.held = true;
                world.deliver_at(world.now + sweep::draw(_rng, 200000, _plan.longest), late);
                if (!_whole[{send.run, send.seq}]) {
                    return;
                }
            }
        }
        if (!_whole[{send.run, send.seq}]) {
            _honest.on_send(world, send);
        }
    }
    void on_answer(OrderWorld& world, int run, const Bytes& bytes) override { _honest.on_answer(world, run, bytes); }

private:
    const AttackPlan& _plan;
    LossyLink _honest;
    std::mt19937_64& _rng;
    std::map<std::pair<int, uint32_t>, bool> _whole;
};

struct AttackCase {
    OrderPlan plan;
    AttackPlan attack;
    std::vector<std::string> relations;
};

AttackCase draw_attack(std::mt19937_64& rng) {
    AttackCase c;
    const int runs = static_cast<int>(sweep::draw(rng, 2, 13));
    Time at = kOrderStart;
    for (int run = 0; run < runs; ++run) {
        OrderRunPlan r;
        r.read_tag = static_cast<uint8_t>(run);
        // Quiet after its script, or reading on.
        r.read_every = sweep::draw_chance(rng, 0.3) ? 3600 * kSecond : sweep::draw(rng, 1, 8) * kSecond / 2;
        r.think = sweep::draw_chance(rng, 0.5) ? 0 : sweep::draw(rng, 0, kSecond);
        r.pace = sweep::draw_chance(rng, 0.5) ? 0 : sweep::draw(rng, 0, kSecond);
        std::vector<Bytes> fresh = draw_script(rng, r.read_tag);
        fresh.resize(std::min<size_t>(fresh.size(), static_cast<size_t>(sweep::draw(rng, 1, 40))));
        while (fresh.size() < 40 && sweep::draw_chance(rng, 0.5)) {
            const std::vector<Bytes> more = draw_script(rng, r.read_tag);
            fresh.insert(fresh.end(), more.begin(), more.end());
            fresh.resize(std::min<size_t>(fresh.size(), 40));
        }
        if (run == 0 || sweep::draw_chance(rng, 0.4)) {
            r.script = fresh;
            c.relations.push_back("a script of its own");
        } else {
            // The same start-up as the run before, in part or whole.
            const OrderRunPlan& before = c.plan.runs.back();
            const size_t keep =
                static_cast<size_t>(sweep::draw(rng, 1, static_cast<int64_t>(before.script.size())));
            r.script.assign(before.script.begin(), before.script.begin() + static_cast<std::ptrdiff_t>(keep));
            r.script.insert(r.script.end(), fresh.begin(), fresh.end());
            r.script.resize(std::min<size_t>(r.script.size(), 40));
            c.relations.push_back("the same first " + std::to_string(keep) + " requests");
        }
        if (run > 0) {
            c.plan.restarts.push_back(at);
        }
        c.plan.runs.push_back(r);
        // Restarts while the run before still asks, and after it was quiet.
        at += sweep::draw(rng, 1, 35) * kSecond;
    }
    c.plan.in_flight = static_cast<int>(sweep::draw(rng, 1, 4));
    if (sweep::draw_chance(rng, 0.15)) {
        c.plan.node_restarts.push_back(sweep::draw(rng, kOrderStart + kSecond, at));
    }
    c.attack.link.loss_out = sweep::draw_real(rng, 0, 0.15);
    c.attack.link.loss_in = sweep::draw_real(rng, 0, 0.15);
    c.attack.link.duplicate = sweep::draw_real(rng, 0, 0.05);
    c.attack.link.delay = sweep::draw(rng, 0, 100000);
    c.attack.hold = sweep::draw_real(rng, 0, 0.3);
    c.attack.hold_first = sweep::draw_real(rng, 0, 0.6);
    c.attack.whole = sweep::draw_real(rng, 0, 1);
    c.attack.longest = sweep::draw(rng, 1, 60) * kSecond;
    c.plan.end = at + c.attack.longest + sweep::draw(rng, 15, 30) * kSecond;
    return c;
}

std::string describe(const AttackCase& c) {
    std::ostringstream out;
    out << c.plan.in_flight << " in flight, loss " << c.attack.link.loss_out << " out and " << c.attack.link.loss_in
        << " back; held: " << c.attack.hold << " of requests (" << c.attack.hold_first << " of a run's first), "
        << c.attack.whole << " of them every send, for up to " << c.attack.longest / kSecond << " s";
    for (size_t run = 0; run < c.plan.runs.size(); ++run) {
        out << "\n  run " << run << (run == 0 ? "" : " from " + std::to_string(seconds(c.plan.restarts[run - 1])) + " s")
            << ", " << c.relations[run] << ":";
        for (const Bytes& b : c.plan.runs[run].script) {
            out << " " << describe_record(b);
        }
    }
    for (Time t : c.plan.node_restarts) {
        out << "\n  the node restarts at " << seconds(t) << " s";
    }
    return out.str();
}

// The order's rules on every case: Safe (never twice, never past the window
// of its own run, never a setting turned back), True (answers say what
// stands) and Served (a window after the attacker's last delivery, every
// request whose sends and answers were not all lost).
TEST(GuarantorOrderSweep, ADelayingAttackerAmongRestartsKeepsTheOrder) {
    sweep::Sweep cases("request order, a delaying attacker among restarts", 40, 3000);
    Tally tally;
    size_t requests = 0;
    // Where the node cannot tell a held request from the peer's own among
    // restarts while the peer asks (a run before's request under a number
    // it had not taken yet, or just past its newest, taken as a newer run's;
    // a restart's request filed in a run before), these two rules break in
    // a share of cases: counted and printed on every run (a case run alone
    // tells them), and failed in a long form above 5 cases in 100. The same
    // faults where an honest ground could not have asked what was carried
    // out (check_safe's HonestReadings), so that the node could have told,
    // are counted apart and failed in a long form above 1 case in 300.
    // Every other rule fails.
    const std::set<std::string> open_kinds{"carried out past the window of its run", "a setting turned back",
                                           kPastItsWindowDecidable, kTurnedBackDecidable};
    std::map<std::string, int> open_counts;
    // The cases where the node could have told, each for a run alone.
    std::string told_seeds;
    // A request first sent a window after the attacker's last delivery and
    // not served: a shut-out that outlived the attacker (under a number a
    // run the attacker held went past). At most 1 case in 100.
    Tally shut_out;
    int shut_out_cases = 0;
    {
        std::unique_ptr<Quiet> quiet = cases.cases() == 1 ? nullptr : std::make_unique<Quiet>();
        for (int i = 0; i < cases.cases(); ++i) {
            std::mt19937_64 rng = cases.rng(i);
            const AttackCase c = draw_attack(rng);
            AttackLink link(c.attack, rng);
            OrderWorld w(c.plan, link, cases.case_seed(i));
            w.tell = cases.cases() == 1;
            w.run();
            const Time served_from = w.attacker_last < 0 ? 0 : w.attacker_last + kOrderWindow;
            // The order's rules of a newer request are check_safe's here.
            std::vector<OrderFault> faults = check_order(w, served_from);
            faults.erase(std::remove_if(faults.begin(), faults.end(),
                                        [](const OrderFault& f) { return f.kind.rfind("carried out after", 0) == 0; }),
                         faults.end());
            const std::vector<OrderFault> safe = check_safe(w);
            faults.insert(faults.end(), safe.begin(), safe.end());
            for (const auto& [run, asked] : w.asked) {
                requests += asked.size();
            }
            std::set<std::string> open_here;
            for (auto it = faults.begin(); it != faults.end();) {
                if (open_kinds.count(it->kind) != 0 && cases.cases() != 1) {
                    open_here.insert(it->kind);
                    it = faults.erase(it);
                } else {
                    ++it;
                }
            }
            for (const std::string& kind : open_here) {
                ++open_counts[kind];
            }
            if (open_here.count(kPastItsWindowDecidable) != 0 || open_here.count(kTurnedBackDecidable) != 0) {
                told_seeds += " " + std::to_string(cases.case_seed(i));
            }
            std::vector<OrderFault> unserved;
            for (auto it = faults.begin(); it != faults.end();) {
                if (it->kind.rfind("not served", 0) == 0) {
                    unserved.push_back(*it);
                    it = faults.erase(it);
                } else {
                    ++it;
                }
            }
            shut_out_cases += unserved.empty() ? 0 : 1;
            shut_out.add(cases, i, describe(c), unserved, w.story);
            tally.add(cases, i, describe(c), faults, w.story);
        }
    }
    std::printf("%zu requests\n", requests);
    for (const auto& [kind, count] : open_counts) {
        const bool decidable = kind == kPastItsWindowDecidable || kind == kTurnedBackDecidable;
        std::printf("%d of %d cases: %s (%s)\n", count, cases.cases(), kind.c_str(),
                    decidable ? "the node could have told" : "the stated limit");
        if (cases.cases() >= 1000) {
            EXPECT_LE(count, decidable ? cases.cases() / 300 : cases.cases() * 5 / 100) << kind;
        }
    }
    if (!told_seeds.empty()) {
        std::printf("the seeds of the cases the node could have told, each for ORVANTA_SWEEP_CASES=1:%s\n",
                    told_seeds.c_str());
    }
    std::printf("%d of %d cases: a request not served a window after the attacker's last delivery\n",
                shut_out_cases, cases.cases());
    tally.report(cases.cases());
    // At the stated rate a short form's few cases hold 2 or 3 in a run now
    // and then (1 in 150 runs of 40 cases hold 2 at the measured 0.3 in
    // 100): it fails above what 1 in 100 gives once in 10,000 runs (4 of
    // 40), the long form above 1 in 100.
    const int shut_out_bound = std::max(4, cases.cases() / 100);
    if (cases.cases() == 1 || shut_out_cases > shut_out_bound) {
        shut_out.report(cases.cases());
    }
}
// Cases of the attacker sweep, each once a fault of the node's: the case
// seed and what went wrong.
// - 298: held copies of the first requests of a run made a run of copies
//   while the ground was quiet; the restarted ground then began a run of
//   its own (its lower numbers refused) and asked on, and a held set of the
//   run before, just past those copies, was carried out into the run of
//   copies 35 s after that run's newer request.
// - 100879: 5 s after the node started afresh it had heard the ground's run
//   from request 0 on, and took a held request of a run before, ahead of
//   all it had heard, as a run of its own that followed; the ground's next
//   requests were filed into that run and the other by turns, and a set of
//   X went back to what the ground had asked before.
TEST(GuarantorOrderScene, CasesOfTheAttackerSweepThatOnceFailed) {
    for (const uint64_t seed : {uint64_t{298}, uint64_t{100879}}) {
        SCOPED_TRACE("case seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        const AttackCase c = draw_attack(rng);
        AttackLink link(c.attack, rng);
        OrderWorld w(c.plan, link, seed);
        w.tell = true;
        w.run();
        std::string faults;
        for (const OrderFault& f : check_safe(w)) {
            faults += "\n" + f.kind + ": " + f.text;
        }
        EXPECT_EQ(faults, "") << describe(c) << story_of(w);
    }
}

// An honest ground whose set of X is still on its way (every send of it
// late by 4 s, within the window) restarts and sets X and Y every 0.5 s.
// The late set comes while the restart waits for its run before to be
// quiet for the window: it is that run's newest set, carried out as such;
// the restart, served from then on, ends X and Y as it last asked, with or
// without the same first request. Nothing is turned back.
TEST(GuarantorOrderScene, AStragglerOfTheRunBeforeLeavesTheRestartsSetting) {
    for (const bool same_start : {false, true}) {
        SCOPED_TRACE(same_start ? "the same first request" : "a first request of its own");
        OrderPlan plan;
        OrderRunPlan before;
        before.script = {read_of(kListing, 'l'), set_of(kX, 10), set_of(kY, 11), set_of(kX, 12)};
        before.read_every = 3600 * kSecond;
        OrderRunPlan after;
        after.script = {same_start ? read_of(kListing, 'l') : set_of(kX, 50)};
        for (uint8_t n = 0; n < 20; ++n) {
            after.script.push_back(set_of(n % 2 == 0 ? kX : kY, static_cast<uint8_t>(60 + n)));
        }
        after.pace = kSecond / 2;
        after.read_every = kSecond / 2;
        after.read_tag = 'r';
        plan.runs = {before, after};
        const Time restart = kOrderStart + kSecond;
        plan.restarts = {restart};
        plan.in_flight = 4;
        plan.end = kOrderStart + 40 * kSecond;
        // Run 0's #3 (X = 12) comes 4 s after it was sent; its resends are
        // lost.
        SceneLink link({{0, 3, true}}, kOrderStart + 4 * kSecond);
        OrderWorld w(plan, link, 0);
        w.tell = true;
        w.run();
        const std::string story = story_of(w);
        EXPECT_EQ(w.node->states[kX], 78) << story;
        EXPECT_EQ(w.node->states[kY], 79) << story;
        EXPECT_TRUE(check_safe(w).empty()) << story;
        for (const auto& [seq, a] : w.asked.at(1)) {
            EXPECT_TRUE(a.answered || !a.failed || a.first_sent < restart + kOrderWindow)
                << "the restart's #" << seq << story;
        }
    }
}

// The same with one request in flight: the straggler is its run's next
// number, held whole, and comes while the restart waits; the restart's
// sets, served once its run before has been quiet for the window, end X as
// it last asked.
TEST(GuarantorOrderScene, TheRunBeforesNextSetLeavesTheRestartsSetting) {
    OrderPlan plan;
    OrderRunPlan before;
    before.script = {read_of(kListing, 'l'), set_of(kX, 10), set_of(kX, 12)};
    before.read_every = 3600 * kSecond;
    OrderRunPlan after;
    for (uint8_t n = 0; n < 20; ++n) {
        after.script.push_back(set_of(kX, static_cast<uint8_t>(50 + n)));
    }
    after.pace = kSecond / 2;
    after.read_every = kSecond / 2;
    after.read_tag = 'r';
    plan.runs = {before, after};
    plan.restarts = {kOrderStart + kSecond};
    plan.in_flight = 1;
    plan.end = kOrderStart + 40 * kSecond;
    // Run 0's #2 (X = 12) is held whole and comes about 4 s after it was
    // sent.
    SceneLink link({{0, 2, true}}, kOrderStart + 4 * kSecond);
    OrderWorld w(plan, link, 0);
    w.tell = true;
    w.run();
    const std::string story = story_of(w);
    EXPECT_EQ(w.node->states[kX], 69) << story;
    EXPECT_TRUE(check_safe(w).empty()) << story;
}

// A run whose set under #10 was held whole went on past it; the held copy,
// let through more than a window later while that run still asked, was
// refused. The ground is quiet for 11 s, then runs a listing and a set, its
// next set held whole, and restarts at once: the restart sets X every
// 0.5 s. Whether or not the run before's held set comes 4 s later (while
// the restart waits for its run before to be quiet for the window), the
// restart is served a window after it began, past its #10: that one is
// refused as long as the node keeps the run that went past #10 (a record
// the node refused under a number may have been any run's, so the run's
// own may be the restart's). Another copy of the refused one, let through
// as the restart waits, stays refused.
TEST(GuarantorOrderScene, ARestartIsServedPastANumberWhoseHeldCopyWasRefused) {
    for (const bool straggler : {true, false}) {
        SCOPED_TRACE(straggler ? "the run before's set comes late" : "the run before's set never comes");
        OrderPlan plan;
        OrderRunPlan asking;
        asking.script.push_back(read_of(kListing, 'l'));
        for (uint8_t n = 1; n <= 30; ++n) {
            asking.script.push_back(n == 10 ? set_of(kY, 77) : set_of(kX, n));
        }
        asking.pace = kSecond / 2;
        asking.read_every = 3600 * kSecond;
        OrderRunPlan before;
        before.script = {read_of(kListing, 'm'), set_of(kX, 10), set_of(kX, 12)};
        before.read_every = 3600 * kSecond;
        OrderRunPlan after;
        for (uint8_t n = 0; n < 40; ++n) {
            after.script.push_back(set_of(kX, static_cast<uint8_t>(50 + n)));
        }
        after.pace = kSecond / 2;
        after.read_every = kSecond / 2;
        after.read_tag = 'r';
        plan.runs = {asking, before, after};
        // Run 0 fails its #10, asks its last at about 18.3 s and went past
        // #10 a window before its held copy comes, at 19.5 s.
        const Time restart = kOrderStart + 30 * kSecond;
        plan.restarts = {restart, restart + 100000};
        plan.in_flight = 1;
        plan.end = restart + 30 * kSecond;
        std::vector<SceneLink::Held> held{{0, 10, true, kOrderStart + 19 * kSecond + kSecond / 2}};
        // Another copy of it comes as the restart reads, before its own #10.
        held.push_back({0, 10, true, restart + 2 * kSecond});
        held.push_back({1, 2, true, straggler ? restart + 4 * kSecond : plan.end + kSecond});
        SceneLink link(held, 0);
        OrderWorld w(plan, link, 0);
        w.tell = true;
        w.run();
        const std::string story = story_of(w);
        EXPECT_EQ(carried_of(w, 0, 10), nullptr) << story;
        EXPECT_EQ(carried_of(w, 2, 10), nullptr) << story;
        ASSERT_GT(w.asked.at(2).size(), 20u) << story;
        for (const auto& [seq, a] : w.asked.at(2)) {
            EXPECT_TRUE(a.answered || a.first_sent < plan.restarts[1] + kOrderWindow || !a.failed)
                << "the restart's #" << seq << story;
        }
        EXPECT_EQ(w.node->states[kX], 89) << story;
        EXPECT_EQ(w.node->states.count(kY), 0u) << story;
        EXPECT_TRUE(check_safe(w).empty()) << story;
    }
}

// A ground whose request 0 (X = 10) is held whole sets X every 0.5 s from
// its #1 on; the held request 0 comes 6 s after the run began, while it
// still asks and before it is a window past it (a restart's request 0 would
// look the same): it begins no run, and X stays the newest set asked. With
// the ground restarting 8 s in and setting X every second, the restart is
// served within a window of its restart, once the run before is quiet.
TEST(GuarantorOrderScene, AHeldRequestZeroWhileItsRunAsksBeginsNoRun) {
    for (const bool restarts : {false, true}) {
        SCOPED_TRACE(restarts ? "the ground restarts" : "the ground asks on");
        OrderPlan plan;
        OrderRunPlan asking;
        asking.script.push_back(set_of(kX, 10));
        for (uint8_t n = 1; n <= 30; ++n) {
            asking.script.push_back(set_of(kX, static_cast<uint8_t>(100 + n)));
        }
        asking.pace = kSecond / 2;
        asking.read_every = 3600 * kSecond;
        OrderRunPlan after;
        for (uint8_t n = 0; n < 20; ++n) {
            after.script.push_back(set_of(kX, static_cast<uint8_t>(50 + n)));
        }
        after.pace = kSecond;
        after.read_every = 3600 * kSecond;
        plan.runs = {asking};
        const Time restart = kOrderStart + 8 * kSecond;
        if (restarts) {
            plan.runs.push_back(after);
            plan.restarts = {restart};
        }
        plan.in_flight = 4;
        plan.end = kOrderStart + 40 * kSecond;
        SceneLink link({{0, 0, true, kOrderStart + 6 * kSecond}}, 0);
        OrderWorld w(plan, link, 0);
        w.tell = true;
        w.run();
        const std::string story = story_of(w);
        EXPECT_EQ(carried_of(w, 0, 0), nullptr) << story;
        EXPECT_TRUE(check_safe(w).empty()) << story;
        if (!restarts) {
            EXPECT_EQ(w.node->states[kX], 130) << story;
            continue;
        }
        for (const auto& [seq, a] : w.asked.at(1)) {
            EXPECT_TRUE(a.answered || a.first_sent < restart + kOrderWindow) << "the restart's #" << seq << story;
        }
        EXPECT_EQ(w.node->states[kX], 69) << story;
    }
}

// A ground sets X eight times, its ninth set (X = 99) held whole, and
// restarts once that run has been quiet for the window: it sets X = 50 and
// reads. The held set comes 20 ms after the restart, eight past the
// restarted run's newest: the restart cannot have sent that number yet (it
// keeps four waiting, and a fifth needs one of them failed, a lifetime
// after the latest were answered), so it is the run before's, and it
// leaves the restart's setting as it is.
TEST(GuarantorOrderScene, ASetFivePastARestartsNewestIsTheRunBeforesStraggler) {
    OrderPlan plan;
    OrderRunPlan before;
    before.script.push_back(read_of(kListing, 'l'));
    for (uint8_t n = 1; n <= 9; ++n) {
        before.script.push_back(set_of(kX, n == 9 ? 99 : n));
    }
    before.read_every = 3600 * kSecond;
    OrderRunPlan after;
    after.script = {set_of(kX, 50), read_of(kX, 'r'), read_of(kX, 'r'), read_of(kX, 'r'), read_of(kX, 'r')};
    after.read_every = kSecond / 2;
    after.read_tag = 'r';
    plan.runs = {before, after};
    const Time restart = kOrderStart + 15 * kSecond;
    plan.restarts = {restart};
    plan.in_flight = 4;
    plan.end = restart + 20 * kSecond;
    SceneLink link({{0, 9, true, restart + 20000}}, 0);
    OrderWorld w(plan, link, 0);
    w.tell = true;
    w.run();
    const std::string story = story_of(w);
    const OrderCarried* straggler = carried_of(w, 0, 9);
    EXPECT_TRUE(straggler == nullptr || !straggler->applied) << story;
    EXPECT_EQ(w.node->states[kX], 50) << story;
    EXPECT_TRUE(check_safe(w).empty()) << story;
    for (const auto& [seq, a] : w.asked.at(1)) {
        EXPECT_TRUE(a.answered) << "the restart's #" << seq << story;
    }
}

// A ground restarted 8 times, each run with words of its own under the same
// numbers (far past a run's first ones): a held copy of the first run's
// action, let through after the last restart while that run is quiet, is
// known and not carried out again.
TEST(GuarantorOrderScene, ACopyIsKnownAcrossEightRestartsOfTheGround) {
    constexpr int kRuns = 9;
    constexpr uint32_t kHeld = 70;
    OrderPlan plan;
    for (int run = 0; run < kRuns; ++run) {
        OrderRunPlan r;
        for (uint32_t seq = 0; seq < 80; ++seq) {
            r.script.push_back(seq == kHeld ? act_of(static_cast<uint8_t>(run)) : set_of(kX, static_cast<uint8_t>(run)));
        }
        r.read_every = 3600 * kSecond;
        r.read_tag = static_cast<uint8_t>('a' + run);
        plan.runs.push_back(r);
        if (run > 0) {
            plan.restarts.push_back(kOrderStart + static_cast<Time>(run) * 12 * kSecond);
        }
    }
    plan.in_flight = 4;
    const Time release = kOrderStart + kRuns * 12 * kSecond + kSecond;
    plan.end = release + 5 * kSecond;
    SceneLink link({{0, kHeld, false}}, release);
    OrderWorld w(plan, link, 0);
    w.tell = true;
    w.run();
    int carried = 0;
    for (const OrderCarried& c : w.carried) {
        carried += c.run == 0 && c.seq == kHeld;
    }
    EXPECT_EQ(carried, 1) << story_of(w);
}

// The docs' figures for an honest ground: 4 in flight, resends every 0.5 s
// up to 6 sends, a link that loses 15 % each way, repeats 5 % and delays 0
// to 250 ms, every request a set of one parameter. A request fails only
// where all its sends or all its answers were lost (at most twice as many
// as those); a set answered 1 was let through behind a newer set of the
// same parameter, and one answered 255 is a resend of a set whose answer was
// lost, once a newer set was taken. Printed, for the docs.
TEST(GuarantorOrderScene, AGroundThatSetsOneParameterOnALossyLink) {
    const int sets = std::getenv("ORVANTA_SWEEP_LONG") != nullptr ? 20000 : 2000;
    OrderPlan plan;
    OrderRunPlan r;
    for (int i = 0; i < sets; ++i) {
        r.script.push_back(set_of(kX, static_cast<uint8_t>(1 + i % 250)));
    }
    r.read_every = 3600 * kSecond;
    plan.runs = {r};
    plan.in_flight = 4;
    plan.end = kOrderStart + static_cast<Time>(sets) * kSecond / 4;
    HonestLinkPlan lossy{0.15, 0.15, 0.05, 250000, 0, 0};
    std::mt19937_64 rng(153);
    LossyLink link(lossy, rng);
    OrderWorld w(plan, link, 153);
    {
        Quiet quiet;
        w.run();
    }
    int asked = 0;
    int failed = 0;
    int all_lost = 0;
    int declined = 0;
    int no_longer = 0;
    for (const auto& [seq, a] : w.asked.at(0)) {
        if (!a.answered && !a.failed) {
            continue;
        }
        ++asked;
        failed += a.failed;
        // Every send lost, or every answer the node sent to those that came.
        all_lost += a.failed && (a.delivered == 0 || a.answers_sent > 0);
        declined += a.answered && a.result == 1;
        no_longer += a.answered && a.result == kRefused;
    }
    std::printf("%d sets: %d failed, %d with all sends or answers lost, %d declined behind a newer set, %d whose "
                "answer was lost refused on a resend as no longer standing\n",
                asked, failed, all_lost, declined, no_longer);
    EXPECT_GT(asked, sets * 9 / 10);
    EXPECT_LE(failed, std::max(2 * all_lost, 2));
    EXPECT_TRUE(check_safe(w).empty());
}

}  // namespace
}  // namespace orvanta::guarantor::test
