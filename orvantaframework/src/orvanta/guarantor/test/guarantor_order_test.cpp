// The request order under one who holds, delays, reorders and drops the
// requester's sealed sends (and seals none): schedules drawn at random and
// checked against the order's rules, around restarts of both sides.

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/guarantor/guarantor.h"
#include "orvanta/guarantor/test/guarantor_test_util.h"
#include "support/sweep.h"

namespace orvanta::guarantor {
namespace {

using namespace test;
namespace sweep = orvanta::test;

constexpr NodeAddressType kGround = 0x10001;
constexpr NodeAddressType kNode = 0x30007;
constexpr uint8_t kRequestId = 9;
constexpr uint8_t kAnswerId = 10;
constexpr Time kWindow = RESPONSE_HISTORY_WINDOW_US;
// The world moves on in steps; the requester's resends fall on them.
constexpr Time kStep = 100000;

// The requester's side: a guarantor that numbers its requests from 0, with
// one session of requests to make and, after it, reads and sets without end.
// It keeps at most `in_flight` requests waiting and thinks a while between
// one answer and the next request.
struct OrderAsked {
    Bytes payload;
    Time first_sent = 0;
    bool answered = false;
    bool failed = false;
    Time answered_at = 0;
};

class OrderWorld;

class OrderRequester : public GuarantorHandler, public MessageSender {
public:
    OrderRequester(OrderWorld& world, int run, std::vector<Bytes> session, int in_flight);
    void send_message(NodeAddressType, StreamID, uint8_t, const ConstSlice<uint8_t>& record) override;
    void handle_response(NodeAddressType, uint16_t index, uint8_t, const msgcodec::MessageInfo&) override;
    void handle_request_failure(uint16_t index) override;
    void step();

    OrderWorld& world;
    const int run;
    std::unique_ptr<GuarantorAlloc<1, 1, 1, 64, 4, 4, 20>> g;
    std::vector<Bytes> session;
    size_t next = 0;
    int in_flight_limit;
    int in_flight = 0;
    Time think_until = 0;
    std::map<uint16_t, uint32_t> seq_of_index;
    std::map<uint32_t, OrderAsked> asked;
};

// The node's side: takes every request it is handed (the order decides which
// reach it) and answers with one record.
class OrderNode : public GuarantorHandler, public MessageSender {
public:
    explicit OrderNode(OrderWorld& world);
    bool handle_request(NodeAddressType, uint8_t, const msgcodec::MessageInfo&, Slice<uint8_t>& response) override;
    void send_message(NodeAddressType, StreamID, uint8_t, const ConstSlice<uint8_t>& record) override;

    OrderWorld& world;
    std::unique_ptr<GuarantorAlloc<8, 8, 8, 64, 4, 4, 20>> g;
    // A state per key that sets ask for, kept as a state-setting handler
    // keeps it.
    SettingOrder<8> settings;
    std::map<uint8_t, uint8_t> states;
};

// One send of the requester as it crossed the link: which run and request
// it belongs to, and its bytes.
struct OrderPacket {
    int run = 0;
    uint32_t seq = 0;
    Bytes payload;
    Bytes bytes;
    Time deliver_at = -1;  // held: when it is let through (-1: never)
};

struct OrderCarried {
    int run;
    uint32_t seq;
    Bytes payload;
    Time at;
    int node_life;          // how many times the node had restarted
    uint32_t node_run = 0;  // the run the node took it into
};

// What the sweep draws for one case.
struct OrderSchedule {
    std::vector<Bytes> sessions[2];
    int in_flight = 1;
    double hold = 0;           // the chance that a request's first sends are held
    double let_through = 0.8;  // the chance that a held send is let through later
    Time ground_restart = -1;  // -1: none
    Time node_restart = -1;
    Time attacker_stops = 0;
    Time think = 0;  // the requester's longest pause between requests
};

class OrderWorld {
public:
    OrderWorld(const OrderSchedule& schedule, std::mt19937_64& rng) : schedule(schedule), rng(rng) {
        node = std::make_unique<OrderNode>(*this);
        ground = std::make_unique<OrderRequester>(*this, 0, schedule.sessions[0], schedule.in_flight);
    }

    void ground_sent(int run, const Bytes& bytes) {
        OrderPacket packet;
        packet.run = run;
        packet.seq = get_u32(bytes.data());
        packet.payload = Bytes(bytes.begin() + RECORD_HEADER_SIZE, bytes.end());
        packet.bytes = bytes;
        // The attacker picks requests and holds their first sends, some or
        // all (the requester then sees the request fail).
        const auto key = std::make_pair(run, packet.seq);
        if (holds.count(key) == 0) {
            holds[key] = sweep::draw_chance(rng, schedule.hold) ? static_cast<int>(sweep::draw(rng, 1, 6)) : 0;
        }
        if (now < schedule.attacker_stops && holds[key] > 0) {
            --holds[key];
            if (sweep::draw_chance(rng, schedule.let_through)) {
                packet.deliver_at = sweep::draw(rng, now, schedule.attacker_stops);
            }
            held.push_back(packet);
            return;
        }
        to_node.push_back(packet);
    }

    void node_sent(const Bytes& bytes) {
        answered = true;
        // A response goes to the run whose request caused it; one the
        // requester of an earlier run was waiting for goes nowhere.
        if (handling != nullptr && handling->run == ground->run) {
            to_ground.push_back(bytes);
        }
    }

    void carried_out(const msgcodec::MessageInfo& m) {
        (void)m;
        place = node->g->request_place();
        carried.push_back({handling->run, handling->seq, handling->payload, now, node_life, place.run});
    }

    void deliver(const OrderPacket& packet, bool was_held = false) {
        handling = &packet;
        const size_t before = carried.size();
        answered = false;
        node->g->handle_frame(kGround, kProtocol, view(packet.bytes));
        handling = nullptr;
        if (!tell) {
            return;
        }
        std::ostringstream line;
        line << static_cast<double>(now - 1000 * kSecond) / 1e6 << " s: run " << packet.run << " #" << packet.seq
             << (was_held ? " (held)" : "") << ": "
             << (carried.size() != before ? "carried out into the node's run " + std::to_string(place.run)
                 : answered               ? std::string("answered again")
                                          : std::string("refused"));
        events.push_back(line.str());
    }

    void run_until(Time end) {
        while (now < end) {
            now += kStep;
            if (schedule.ground_restart >= 0 && now >= schedule.ground_restart && ground->run == 0) {
                ground = std::make_unique<OrderRequester>(*this, 1, schedule.sessions[1], schedule.in_flight);
                runs.push_back(now);
            }
            if (schedule.node_restart >= 0 && now >= schedule.node_restart && node_life == 0) {
                node = std::make_unique<OrderNode>(*this);
                node_life = 1;
                node_restarted_at = now;
            }
            // The held sends due now, in an order of their own.
            std::vector<OrderPacket> due;
            for (auto it = held.begin(); it != held.end();) {
                if (it->deliver_at >= 0 && it->deliver_at <= now) {
                    due.push_back(*it);
                    it = held.erase(it);
                } else {
                    ++it;
                }
            }
            std::shuffle(due.begin(), due.end(), rng);
            for (const OrderPacket& packet : due) {
                delivered_held.push_back({packet.run, packet.seq, packet.payload, now, node_life});
                deliver(packet, true);
                drain();
            }
            ground->step();
            drain();
        }
    }

    void drain() {
        while (!to_node.empty() || !to_ground.empty()) {
            while (!to_node.empty()) {
                const OrderPacket packet = to_node.front();
                to_node.erase(to_node.begin());
                deliver(packet);
            }
            while (!to_ground.empty()) {
                const Bytes bytes = to_ground.front();
                to_ground.erase(to_ground.begin());
                ground->g->handle_frame(kNode, kProtocol, view(bytes));
            }
        }
    }

    const OrderSchedule& schedule;
    std::mt19937_64& rng;
    Time now = 1000 * kSecond;
    std::unique_ptr<OrderNode> node;
    std::unique_ptr<OrderRequester> ground;
    std::vector<Time> runs{1000 * kSecond};
    int node_life = 0;
    Time node_restarted_at = -1;
    std::vector<OrderPacket> to_node;
    std::vector<Bytes> to_ground;
    std::vector<OrderPacket> held;
    std::map<std::pair<int, uint32_t>, int> holds;
    const OrderPacket* handling = nullptr;
    bool answered = false;
    Guarantor::RequestPlace place;
    // Whether what becomes of each delivery is told in `events`.
    bool tell = false;
    std::vector<std::string> events;
    std::vector<OrderCarried> carried;
    std::vector<OrderCarried> delivered_held;
    // Every run's requests, kept when its requester is replaced.
    std::map<int, std::map<uint32_t, OrderAsked>> asked;
};

OrderRequester::OrderRequester(OrderWorld& w, int r, std::vector<Bytes> s, int limit)
    : world(w), run(r), session(std::move(s)), in_flight_limit(limit) {
    g = std::make_unique<GuarantorAlloc<1, 1, 1, 64, 4, 4, 20>>(this, this);
    g->clock = [this] { return world.now; };
    g->set_response_timeout(kTimeout);
}

void OrderRequester::send_message(NodeAddressType, StreamID, uint8_t, const ConstSlice<uint8_t>& record) {
    const Bytes bytes(record.begin(), record.end());
    const uint32_t seq = get_u32(bytes.data());
    OrderAsked& a = asked[seq];
    if (a.first_sent == 0) {
        a.first_sent = world.now;
        a.payload = Bytes(bytes.begin() + RECORD_HEADER_SIZE, bytes.end());
    }
    world.asked[run][seq] = a;
    world.ground_sent(run, bytes);
}

void OrderRequester::handle_response(NodeAddressType, uint16_t index, uint8_t, const msgcodec::MessageInfo&) {
    OrderAsked& a = asked[seq_of_index[index]];
    a.answered = true;
    a.answered_at = world.now;
    world.asked[run][seq_of_index[index]] = a;
    --in_flight;
    think_until = world.now + sweep::draw(world.rng, 0, world.schedule.think);
}

void OrderRequester::handle_request_failure(uint16_t index) {
    OrderAsked& a = asked[seq_of_index[index]];
    a.failed = true;
    world.asked[run][seq_of_index[index]] = a;
    --in_flight;
    think_until = world.now + sweep::draw(world.rng, 0, world.schedule.think);
}

void OrderRequester::step() {
    g->update();
    while (in_flight < in_flight_limit && world.now >= think_until) {
        Bytes payload;
        if (next < session.size()) {
            payload = session[next];
        } else {
            // Reads (one record, whatever the number) and sets of values of
            // the run's own.
            const uint32_t n = static_cast<uint32_t>(next);
            payload = (n % 3 == 0) ? Bytes{0, 0, 0} : Bytes{1, static_cast<uint8_t>(run), static_cast<uint8_t>(n)};
        }
        const uint32_t seq = g->peers.size != 0 ? g->peers[0].next_request_seq : 0;
        const int index = g->send_request(kNode, kProtocol, message(kRequestId, payload));
        if (index < 0) {
            return;
        }
        seq_of_index[static_cast<uint16_t>(index)] = seq;
        ++next;
        ++in_flight;
    }
}

OrderNode::OrderNode(OrderWorld& w) : world(w) {
    g = std::make_unique<GuarantorAlloc<8, 8, 8, 64, 4, 4, 20>>(this, this);
    g->clock = [this] { return world.now; };
    g->set_response_timeout(kTimeout);
    // The sweep's numbers stay far below this many: as good as the whole
    // memory, at a fraction of its set-up.
    g->set_request_order_window(kWindow, 2048);
}

bool OrderNode::handle_request(NodeAddressType, uint8_t, const msgcodec::MessageInfo& m, Slice<uint8_t>& response) {
    world.carried_out(m);
    if (m.size == 3 && m.data[0] == 1 && !settings.superseded(m.data[1], *g)) {
        states[m.data[1]] = m.data[2];
        settings.note(m.data[1], *g);
    }
    return append_message(response, kAnswerId, {0});
}

void OrderNode::send_message(NodeAddressType, StreamID, uint8_t, const ConstSlice<uint8_t>& record) {
    world.node_sent(Bytes(record.begin(), record.end()));
}

std::string hex(const Bytes& bytes) {
    std::ostringstream out;
    for (uint8_t b : bytes) {
        out << (b < 16 ? "0" : "") << std::hex << static_cast<int>(b);
    }
    return out.str();
}

std::string describe(const OrderCarried& c, Time start) {
    std::ostringstream out;
    out << "run " << c.run << " #" << c.seq << " [" << hex(c.payload) << "] at "
        << static_cast<double>(c.at - start) / 1e6 << " s";
    return out.str();
}

// The rules the order keeps, checked on what the node carried out and what
// the requester heard; each broken one is named in `faults`.
std::vector<std::string> check_rules(const OrderWorld& w, const OrderSchedule& s) {
    std::vector<std::string> faults;
    const Time start = 1000 * kSecond;
    const Time restart = w.node_restarted_at;
    // A request the requester sent before the node restarted is not judged:
    // the node remembers nothing from before.
    auto sent_before_restart = [&](int run, uint32_t seq) {
        if (restart < 0) {
            return false;
        }
        const auto& runs = w.asked.at(run);
        const auto it = runs.find(seq);
        return it != runs.end() && it->second.first_sent < restart;
    };
    using Key = std::tuple<int, uint32_t, Bytes>;  // node life, number, record
    std::map<Key, std::vector<const OrderCarried*>> by_record;
    std::set<std::pair<int, uint32_t>> done;  // run, number
    // Per node life and run, what was carried out in time order, with the
    // highest number carried out up to each.
    struct Line {
        std::vector<const OrderCarried*> in_time;
        std::vector<uint32_t> highest;
        std::set<uint32_t> numbers;
        std::set<uint32_t> late;  // taken after a newer one
    };
    std::map<std::pair<int, int>, Line> lines;
    for (const OrderCarried& c : w.carried) {
        by_record[Key{c.node_life, c.seq, c.payload}].push_back(&c);
        done.insert({c.run, c.seq});
        Line& line = lines[{c.node_life, c.run}];
        if (!line.in_time.empty() && line.highest.back() > c.seq) {
            line.late.insert(c.seq);
        }
        line.highest.push_back(line.in_time.empty() ? c.seq : std::max(c.seq, line.highest.back()));
        line.in_time.push_back(&c);
        line.numbers.insert(c.seq);
    }
    // The highest number of the line carried out before `before`, if any.
    auto highest_before = [](const Line& line, Time before) -> std::optional<uint32_t> {
        const auto end = std::lower_bound(line.in_time.begin(), line.in_time.end(), before,
                                          [](const OrderCarried* c, Time t) { return c->at < t; });
        if (end == line.in_time.begin()) {
            return std::nullopt;
        }
        return line.highest[static_cast<size_t>(end - line.in_time.begin()) - 1];
    };
    // Whether the node took request `seq` of `run` into a run of its own
    // into which it also took, before `before`, a request of another run:
    // the numbers of two runs fitted one.
    auto mixed_before = [&](int life, int run, uint32_t seq, Time before) {
        uint32_t node_run = 0;
        for (const OrderCarried& c : w.carried) {
            if (c.node_life == life && c.run == run && c.seq == seq) {
                node_run = c.node_run;
            }
        }
        for (const OrderCarried& c : w.carried) {
            if (c.node_life == life && c.node_run == node_run && c.run != run && c.at < before) {
                return true;
            }
        }
        return false;
    };
    // 1: a request (number and record) is carried out once, whatever run
    // sends it.
    for (const auto& [key, list] : by_record) {
        if (list.size() > 1) {
            faults.push_back("carried out twice: " + describe(*list[0], start) + " and " + describe(*list[1], start));
        }
    }
    // 2: within a run, none after a newer one taken more than the window
    // before.
    for (const auto& [key, line] : lines) {
        for (const OrderCarried* b : line.in_time) {
            if (b->node_life == 1 && sent_before_restart(b->run, b->seq)) {
                continue;
            }
            const std::optional<uint32_t> highest = highest_before(line, b->at - kWindow);
            if (highest && *highest > b->seq && !mixed_before(b->node_life, b->run, *highest, b->at)) {
                faults.push_back("carried out " + describe(*b, start) + " after #" + std::to_string(*highest) +
                                 " of its run, taken more than the window before");
            }
        }
    }
    // 3 and 4: once the attacker has stopped, every request first sent a
    // window later is carried out, but where the format cannot tell it from
    // a request taken or held before: a copy of one carried out (number and
    // record), or a number an earlier run left untaken below one it took
    // more than the window before.
    const Time settled = s.attacker_stops + kWindow;
    auto life_at = [&](Time t) { return restart >= 0 && t >= restart ? 1 : 0; };
    for (const auto& [run, requests] : w.asked) {
        for (const auto& [seq, asked] : requests) {
            if (asked.first_sent < settled || done.count({run, seq}) != 0) {
                continue;
            }
            // The node may have heard it in either life, if it restarted
            // while the request was being sent.
            bool hole = false;
            for (const int life : {life_at(asked.first_sent), life_at(asked.first_sent + 3 * kSecond)}) {
                hole = hole || by_record.count(Key{life, seq, asked.payload}) != 0;
                for (const auto& [key, line] : lines) {
                    if (key.first != life || key.second == run) {
                        continue;
                    }
                    if (line.numbers.count(seq) != 0) {
                        // Taken out of order, after a newer one: the node
                        // cannot tell whose it took.
                        hole = hole || line.late.count(seq) != 0;
                        continue;
                    }
                    const std::optional<uint32_t> highest =
                        highest_before(line, asked.first_sent + 3 * kSecond - kWindow);
                    hole = hole || (highest && *highest > seq);
                }
            }
            // After a restart of the node, an earlier run whose requests from
            // before it came held among its later ones is split into runs
            // whose skipped numbers the node cannot tell from a later run's,
            // up to that run's newest.
            for (const OrderCarried& c : w.carried) {
                if (c.node_life != w.node_life || w.node_life == 0 || c.run == run ||
                    !sent_before_restart(c.run, c.seq)) {
                    continue;
                }
                for (const OrderCarried& d : w.carried) {
                    hole = hole || (d.node_life == w.node_life && d.run == c.run && d.seq >= seq);
                }
            }
            if (!hole) {
                std::ostringstream out;
                out << "run " << run << " #" << seq << " [" << hex(asked.payload) << "] first sent at "
                    << static_cast<double>(asked.first_sent - start) / 1e6 << " s, "
                    << static_cast<double>(asked.first_sent - s.attacker_stops) / 1e6
                    << " s after the attacker stopped, was never carried out";
                faults.push_back(out.str());
            }
        }
    }
    // 5: a state ends as the newest of the requests carried out that set it
    // asks, but where the node cannot order them: a request of an earlier
    // run carried out after one of a later run (the later taken stands), or
    // requests of one run taken into runs of the node's that do not compare.
    std::map<uint8_t, std::vector<const OrderCarried*>> sets;
    for (const OrderCarried& c : w.carried) {
        if (c.node_life == w.node_life && c.payload.size() == 3 && c.payload[0] == 1) {
            sets[c.payload[1]].push_back(&c);
        }
    }
    for (const auto& [key, list] : sets) {
        const OrderCarried* newest = list.front();
        for (const OrderCarried* c : list) {
            if (c->run > newest->run || (c->run == newest->run && c->seq > newest->seq)) {
                newest = c;
            }
        }
        const auto state = w.node->states.find(key);
        if (state != w.node->states.end() && state->second == newest->payload[2]) {
            continue;
        }
        bool unordered = false;
        for (size_t i = 0; i < list.size(); ++i) {
            for (size_t j = 0; j < i; ++j) {
                unordered = unordered || list[j]->run > list[i]->run;
            }
            unordered = unordered || (list[i]->run == newest->run && list[i]->node_run != newest->node_run);
        }
        unordered = unordered || mixed_before(newest->node_life, newest->run, newest->seq, w.now + 1);
        if (!unordered) {
            faults.push_back(
                "state " + std::to_string(key) + " ends as " +
                (state == w.node->states.end() ? std::string("never set") : std::to_string(state->second)) +
                ", not as " + describe(*newest, start) + " asked");
        }
    }
    // An answer says what was done: a request the requester heard answered
    // was carried out (or, within the stored answer's time, the same number
    // and record of another run was).
    for (const auto& [run, requests] : w.asked) {
        for (const auto& [seq, asked] : requests) {
            if (!asked.answered) {
                continue;
            }
            bool answered_right = false;
            for (int life = 0; life <= w.node_life; ++life) {
                const auto it = by_record.find(Key{life, seq, asked.payload});
                if (it == by_record.end()) {
                    continue;
                }
                for (const OrderCarried* c : it->second) {
                    answered_right =
                        answered_right || (c->at <= asked.answered_at &&
                                           (c->run == run || asked.answered_at - c->at <= RESPONSE_HISTORY_WINDOW_US));
                }
            }
            if (!answered_right) {
                faults.push_back("run " + std::to_string(run) + " #" + std::to_string(seq) +
                                 " answered, never carried out");
            }
        }
    }
    return faults;
}

// A session: reads, sets, an arm and a start, as the requester's records.
std::vector<Bytes> draw_session(std::mt19937_64& rng, int run, const std::vector<Bytes>* like) {
    const int length = static_cast<int>(sweep::draw(rng, 2, 7));
    std::vector<Bytes> session;
    for (int i = 0; i < length; ++i) {
        if (like != nullptr && static_cast<size_t>(i) < like->size() && sweep::draw_chance(rng, 0.35)) {
            session.push_back((*like)[static_cast<size_t>(i)]);
            continue;
        }
        switch (sweep::draw(rng, 0, 3)) {
            case 0:
                session.push_back({0, 0, 0});  // a read
                break;
            case 1:
                session.push_back(
                    {1, static_cast<uint8_t>(sweep::draw(rng, 1, 3)), static_cast<uint8_t>(sweep::draw(rng, 0, 255))});
                break;
            case 2:
                session.push_back({2, 0, static_cast<uint8_t>(run)});  // arm
                break;
            default:
                session.push_back({3, 0, static_cast<uint8_t>(i)});  // start
                break;
        }
    }
    return session;
}

OrderSchedule draw_schedule(std::mt19937_64& rng) {
    OrderSchedule s;
    s.sessions[0] = draw_session(rng, 0, nullptr);
    s.sessions[1] = draw_session(rng, 1, &s.sessions[0]);
    s.in_flight = sweep::draw_chance(rng, 0.5) ? 1 : 4;
    s.hold = sweep::draw_real(rng, 0.0, 0.6);
    s.let_through = sweep::draw_real(rng, 0.3, 1.0);
    s.think = sweep::draw(rng, 0, 4) * kSecond / 2;
    const Time start = 1000 * kSecond;
    if (sweep::draw_chance(rng, 0.6)) {
        s.ground_restart = start + sweep::draw(rng, 1, 40) * kSecond;
    }
    if (sweep::draw_chance(rng, 0.4)) {
        s.node_restart = start + sweep::draw(rng, 1, 50) * kSecond;
    }
    s.attacker_stops = start + sweep::draw(rng, 2, 70) * kSecond;
    return s;
}

std::string describe(const OrderSchedule& s) {
    const Time start = 1000 * kSecond;
    std::ostringstream out;
    out << "in flight " << s.in_flight << ", hold " << s.hold << ", let through " << s.let_through << ", think up to "
        << static_cast<double>(s.think) / 1e6 << " s";
    for (int r = 0; r < 2; ++r) {
        out << "\nsession " << r << ":";
        for (const Bytes& b : s.sessions[r]) {
            out << " " << hex(b);
        }
    }
    auto at = [&](Time t) { return t < 0 ? std::string("none") : std::to_string((t - start) / kSecond) + " s"; };
    out << "\nrequester restarts " << at(s.ground_restart) << ", node restarts " << at(s.node_restart)
        << ", attacker stops " << at(s.attacker_stops);
    return out.str();
}

TEST(GuarantorOrderSweep, EverySchedulesRequestsKeepTheOrdersRules) {
    sweep::Sweep cases("guarantor request order", 100, 20000);
    int failed = 0;
    std::map<std::string, int> kinds;
    for (int i = 0; i < cases.cases(); ++i) {
        std::mt19937_64 rng = cases.rng(i);
        const OrderSchedule schedule = draw_schedule(rng);
        OrderWorld world(schedule, rng);
        world.tell = cases.cases() == 1;
        testing::internal::CaptureStdout();
        world.run_until(std::max({schedule.attacker_stops, schedule.ground_restart, schedule.node_restart}) +
                        5 * kWindow / 2);
        (void)testing::internal::GetCapturedStdout();
        const std::vector<std::string> faults = check_rules(world, schedule);
        std::set<std::string> case_kinds;
        for (const std::string& fault : faults) {
            case_kinds.insert(fault.find("twice") != std::string::npos           ? "carried out twice"
                              : fault.find("never carried") != std::string::npos ? "never served"
                              : fault.rfind("state", 0) == 0                     ? "a state not as the newest asked"
                              : fault.find("after") != std::string::npos         ? "carried out after a newer one"
                                                                                 : "answered, not carried out");
        }
        for (const std::string& kind : case_kinds) {
            ++kinds[kind];
        }
        if (!faults.empty() && ++failed <= 3) {
            // At most two of each kind, so that one kind does not hide another.
            std::string text;
            std::map<std::string, int> shown;
            for (const std::string& fault : faults) {
                if (shown[fault.substr(0, 12)]++ < 2) {
                    text += "\n  " + fault;
                }
            }
            // A case run alone tells its whole story.
            if (cases.cases() == 1) {
                for (const std::string& event : world.events) {
                    text += "\n    " + event;
                }
            }
            ADD_FAILURE() << cases.describe(i) << "\n" << describe(schedule) << text;
        }
    }
    for (const auto& [kind, count] : kinds) {
        ADD_FAILURE() << count << " of " << cases.cases() << " cases: " << kind;
    }
}

}  // namespace
}  // namespace orvanta::guarantor
