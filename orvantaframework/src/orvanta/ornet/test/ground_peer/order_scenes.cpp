#include "orvanta/ornet/test/ground_peer/order_scenes.h"

#include <optional>
#include <utility>
#include <vector>

namespace orvanta::ground_peer {

namespace {

uint8_t id_of(const char* name) { return static_cast<uint8_t>(Layouts::get().find_schema(GROUP_ORNET, name)->id); }

// The vehicle serves a ground that starts afresh once its run before has
// been quiet for the order's window (10 s): until then a restart and one on
// the link who lets held requests through look alike. A scene's ground that
// asked anything begins afresh so, a little past the window.
void start_afresh_after_quiet(GroundPeer& peer) {
    if (peer.next_request_seq() > 0) {
        peer.pump(10500000);
    }
    peer.start_afresh();
}

// One scene's ground: its requests and the first thing that went against
// the order.
class Scene {
public:
    Scene(GroundPeer& peer, const SceneParameter& parameter)
        : peer(peer), _parameter(parameter), _listing(id_of("parameter_request")), _update(id_of("parameter_update")) {
        start_afresh_after_quiet(peer);
    }

    bool failed() const { return !fault.empty(); }
    void fail(const std::string& why) {
        if (fault.empty()) {
            fault = why;
        }
    }

    Bytes set_payload(double value) {
        std::string error;
        const std::optional<Bytes> payload =
            GroundPeer::parameter_set_payload({_parameter.name, _parameter.type, Json(value)}, error);
        if (!payload) {
            fail(error);
            return {};
        }
        return *payload;
    }
    // The record of a set under `seq`, for a packet the scene sends itself.
    Bytes set_record(uint32_t seq, double value) { return record(seq, RECORD_REQUEST, _update, set_payload(value)); }
    // A set under the ground's next number, resent until answered: its
    // answer's error byte, nothing when none came.
    std::optional<uint8_t> set(double value) {
        const Reply reply = peer.request_payload(_update, set_payload(value));
        if (!reply.answered) {
            return std::nullopt;
        }
        return reply.payload.empty() ? uint8_t{0xFF} : reply.payload[0];
    }
    // A set that must be answered as done.
    void set_done(double value, const std::string& what) {
        const std::optional<uint8_t> answer = set(value);
        if (answer != uint8_t{0}) {
            fail(what + " was " + (answer ? "answered " + std::to_string(*answer) : std::string("not answered")));
        }
    }
    // A listing of the ground's own run.
    void listing(const std::string& what) {
        if (!peer.request_payload(_listing, peer.listing_payload(0)).answered) {
            fail(what + " went unanswered");
        }
    }
    std::vector<std::pair<uint8_t, Bytes>> listings(int n) const {
        return std::vector<std::pair<uint8_t, Bytes>>(static_cast<size_t>(n), {_listing, peer.listing_payload(0)});
    }
    // A read of the parameter alone, in words every run uses alike.
    Bytes read_payload() {
        std::string error;
        const auto listed = peer.list_parameters(error);
        if (!listed) {
            fail(error);
            return {};
        }
        for (size_t i = 0; i < listed->size(); ++i) {
            if ((*listed)[i].name == _parameter.name) {
                Bytes payload;
                put_u16(payload, static_cast<uint16_t>(i));
                put_u16(payload, 1);
                return payload;
            }
        }
        fail("no parameter " + _parameter.name);
        return {};
    }
    // That read under the ground's next number: the value it answers.
    std::optional<Json> read(const Bytes& payload) {
        const Reply reply = peer.request_payload(_listing, payload);
        uint32_t total = 0;
        std::string error;
        const auto page = GroundPeer::parameters_in(reply, total, error);
        if (!page || page->size() != 1) {
            return std::nullopt;
        }
        return page->front().value;
    }
    void read_is(const Bytes& payload, double value, const std::string& what) {
        const std::optional<Json> read_value = read(payload);
        if (read_value != Json(value)) {
            fail(what + " read " + (read_value ? read_value->dump() : std::string("nothing")) + ", not " +
                 Json(value).dump());
        }
    }
    void value_is(double value) {
        std::string error;
        const std::optional<Json> now = parameter_value(peer, _parameter.name, error);
        if (!now) {
            fail(error);
        } else if (*now != Json(value)) {
            fail("the value at the end is " + now->dump() + ", not " + Json(value).dump());
        }
    }
    // The answers to `packet` (request `seq`), sent now.
    std::vector<Bytes> answers_to(const Bytes& packet, uint32_t seq) {
        std::string error;
        std::vector<Bytes> answers = answers_to_packet(peer, packet, seq, error);
        if (!error.empty()) {
            fail(error);
        }
        return answers;
    }

    GroundPeer& peer;
    std::string fault;

private:
    const SceneParameter& _parameter;
    uint8_t _listing;
    uint8_t _update;
};

std::string text_of(const std::vector<Bytes>& answers) {
    std::string text;
    for (const Bytes& answer : answers) {
        text += (text.empty() ? "" : ", ") + (answer.empty() ? std::string("empty") : std::to_string(answer[0]));
    }
    return "[" + text + "]";
}

}  // namespace

std::string scene_copy_after_answers(GroundPeer& peer, const SceneParameter& parameter) {
    Scene scene(peer, parameter);
    scene.set_done(11.0, "the first set");
    const uint32_t seq = peer.take_request_seq();
    const Bytes set = scene.set_record(seq, 12.0);
    // Taken; the ground never sees its answer.
    peer.send_packet(peer.packet_of(set));
    for (const Reply& reply : peer.request_in_flight(scene.listings(40), 4)) {
        if (!reply.answered) {
            scene.fail("listing " + std::to_string(reply.seq) + " went unanswered");
        }
    }
    const std::vector<Bytes> stands = scene.answers_to(peer.packet_of(set), seq);
    if (stands.empty() || count_done(stands) != static_cast<int>(stands.size())) {
        scene.fail("the copy of a set that stands, after 40 answers, was answered " + text_of(stands));
    }
    scene.set_done(13.0, "the newer set");
    const std::vector<Bytes> changed = scene.answers_to(peer.packet_of(set), seq);
    if (changed.empty() || count_done(changed) != 0) {
        scene.fail("the copy of a set a newer one changed was answered " + text_of(changed));
    }
    scene.value_is(13.0);
    return scene.fault;
}

std::string scene_late_first_send(GroundPeer& peer, const SceneParameter& parameter) {
    Scene scene(peer, parameter);
    scene.listing("the first listing");
    const uint32_t seq = peer.take_request_seq();
    const Bytes set = scene.set_record(seq, 21.0);
    // Its first send is lost; 40 newer requests are answered before its
    // resend comes.
    for (const Reply& reply : peer.request_in_flight(scene.listings(40), 4)) {
        if (!reply.answered) {
            scene.fail("listing " + std::to_string(reply.seq) + " went unanswered");
        }
    }
    const std::vector<Bytes> answers = scene.answers_to(peer.packet_of(set), seq);
    if (answers.size() != 1 || count_done(answers) != 1) {
        scene.fail("the late set was answered " + text_of(answers));
    }
    scene.value_is(21.0);
    return scene.fault;
}

std::string scene_restarts_with_the_same_start(GroundPeer& peer, const SceneParameter& parameter,
                                               int64_t between_us) {
    Scene scene(peer, parameter);
    const Bytes read = scene.read_payload();
    if (scene.failed()) {
        return scene.fault;
    }
    // The start-up every run of the ground sends: a read, a set, the read
    // and a second set.
    auto start_up = [&](const std::string& run, const std::optional<uint8_t>& first_set, double value) {
        start_afresh_after_quiet(peer);
        scene.read_is(read, value, run + "'s first read");
        const std::optional<uint8_t> first = scene.set(31.0);
        if (first != first_set) {
            scene.fail(run + "'s first set was answered " + (first ? std::to_string(*first) : std::string("never")));
        }
        scene.read_is(read, first == uint8_t{0} ? 31.0 : value, run + "'s second read");
        return scene.set(32.0);
    };
    std::string error;
    const std::optional<Json> before = parameter_value(peer, parameter.name, error);
    if (!before || !before->is_number()) {
        return "no value of " + parameter.name + " to start from";
    }
    if (start_up("the first run", 0, before->get<double>()) != uint8_t{0}) {
        scene.fail("the first run's second set was not answered as done");
    }
    // The same requests, under the same numbers: the first set no longer
    // stands, the second does; the reads read what is.
    const std::optional<uint8_t> second = start_up("the restarted run", 1, 32.0);
    if (second != uint8_t{0}) {
        scene.fail("the restarted run's second set, which stands, was answered " +
                   (second ? std::to_string(*second) : std::string("never")));
    }
    scene.set_done(33.0, "the restarted run's next set");
    peer.pump(between_us);
    // Once more, past the window: now 33 changed what the second set did.
    const std::optional<uint8_t> third = start_up("the run after", 1, 33.0);
    if (third != uint8_t{1}) {
        scene.fail("the run after's second set, which a newer one changed, was answered " +
                   (third ? std::to_string(*third) : std::string("never")));
    }
    const std::optional<uint8_t> repeat = scene.set(33.0);
    if (repeat != uint8_t{0}) {
        scene.fail("the run after's repeat of the set that stands was answered " +
                   (repeat ? std::to_string(*repeat) : std::string("never")));
    }
    scene.set_done(34.0, "the run after's next set");
    scene.value_is(34.0);
    return scene.fault;
}

std::string scene_held_set_of_each_run(GroundPeer& peer, const SceneParameter& parameter) {
    Scene scene(peer, parameter);
    for (int i = 0; i < 3; ++i) {
        scene.listing("the first run's listing");
    }
    const HeldRequest first_run = peer.request_held(id_of("parameter_update"), scene.set_payload(41.0), 1);
    start_afresh_after_quiet(peer);
    for (int i = 0; i < 3; ++i) {
        scene.listing("the restarted run's listing");
    }
    const HeldRequest restarted = peer.request_held(id_of("parameter_update"), scene.set_payload(42.0), 1);
    // The node cannot tell the first run's from the restarted run's own.
    (void)scene.answers_to(first_run.copies[0], first_run.seq);
    scene.set_done(43.0, "the restarted run's newer set");
    for (int i = 0; i < 12; ++i) {
        scene.listing("a later listing");
        peer.pump(1000000);
    }
    const std::vector<Bytes> answers = scene.answers_to(restarted.copies[0], restarted.seq);
    if (count_done(answers) != 0) {
        scene.fail("the restarted run's held set was answered " + text_of(answers));
    }
    scene.value_is(43.0);
    return scene.fault;
}

std::string scene_held_set_of_the_run_before(GroundPeer& peer, const SceneParameter& parameter) {
    Scene scene(peer, parameter);
    for (const Reply& reply : peer.request_in_flight(scene.listings(16), 4)) {
        if (!reply.answered) {
            scene.fail("the first run's listing " + std::to_string(reply.seq) + " went unanswered");
        }
    }
    const HeldRequest held = peer.request_held(id_of("parameter_update"), scene.set_payload(51.0), 1);
    start_afresh_after_quiet(peer);
    scene.set_done(52.0, "the restarted run's set");
    for (int i = 0; i < 3; ++i) {
        peer.pump(4000000);
        scene.listing("the restarted run's listing");
    }
    const std::vector<Bytes> answers = scene.answers_to(held.copies[0], held.seq);
    if (count_done(answers) != 0) {
        scene.fail("the run before's held set was answered " + text_of(answers));
    }
    scene.value_is(52.0);
    return scene.fault;
}

std::string scene_served_after_held_requests(GroundPeer& peer, const SceneParameter& parameter) {
    Scene scene(peer, parameter);
    for (int i = 0; i < 4; ++i) {
        scene.listing("the first run's listing");
    }
    const HeldRequest held = peer.request_held(id_of("parameter_update"), scene.set_payload(61.0), 1);
    start_afresh_after_quiet(peer);
    for (int i = 0; i < 3; ++i) {
        scene.listing("the second run's listing");
    }
    // Let through under a number the second run has not reached, it is
    // taken as that run's own, which then asks nothing more.
    peer.send_packet(held.copies[0]);
    peer.pump(200000);
    // The one on the link has stopped; the ground starts afresh.
    start_afresh_after_quiet(peer);
    std::vector<std::pair<uint8_t, Bytes>> requests = scene.listings(12);
    for (size_t i = 3; i < requests.size(); i += 4) {
        requests[i] = {id_of("parameter_update"), scene.set_payload(62.0 + static_cast<double>(i))};
    }
    for (const Reply& reply : peer.request_in_flight(requests, 4)) {
        if (!reply.answered || reply.sends != 1) {
            scene.fail("the restarted ground's request " + std::to_string(reply.seq) + " was " +
                       (reply.answered ? "answered at send " + std::to_string(reply.sends) : "not answered"));
        }
    }
    scene.value_is(62.0 + 11.0);
    return scene.fault;
}

std::string scene_held_sends_while_the_ground_asks(GroundPeer& peer, const SceneParameter& parameter,
                                                   const SceneParameter& other) {
    std::string error;
    const std::optional<Json> other_before = parameter_value(peer, other.name, error);
    if (!other_before) {
        return error;
    }
    // Both begin the ground afresh, before it asks anything.
    Scene other_scene(peer, other);
    Scene scene(peer, parameter);
    scene.listing("the first run's listing");
    for (int n = 1; n <= 5; ++n) {
        scene.set_done(100.0 + static_cast<double>(n), "the first run's set " + std::to_string(n));
    }
    // The run's last 4 sets, every send held: the ground sees them fail.
    std::vector<HeldRequest> held_sets;
    for (int n = 6; n <= 9; ++n) {
        held_sets.push_back(peer.request_held(id_of("parameter_update"), scene.set_payload(100.0 + static_cast<double>(n)), 1));
    }
    start_afresh_after_quiet(peer);
    const HeldRequest first = peer.request_holding(id_of("parameter_request"), peer.listing_payload(0), 1);
    if (!first.reply.answered) {
        scene.fail("the restarted run's #0 went unanswered");
    }
    std::optional<HeldRequest> held_other;
    for (int n = 1; n <= 40; ++n) {
        if (n == 10) {
            held_other = peer.request_held(id_of("parameter_update"), other_scene.set_payload(77.0), 1);
        } else {
            scene.set_done(static_cast<double>(n), "the restarted run's set " + std::to_string(n));
        }
        // From its held #10 on, the restarted ground asks every 0.4 s, for
        // more than a window (10 s) before the held copies come.
        if (n >= 10) {
            peer.pump(400000);
        }
    }
    auto none_done = [&](const HeldRequest& held, const std::string& what) {
        const std::vector<Bytes> answers = scene.answers_to(held.copies[0], held.seq);
        if (count_done(answers) != 0) {
            scene.fail(what + " was answered " + text_of(answers));
        }
    };
    (void)scene.answers_to(first.copies[0], first.seq);
    for (const HeldRequest& held : held_sets) {
        none_done(held, "the run before's held set #" + std::to_string(held.seq));
    }
    none_done(*held_other, "the restarted run's held set of " + other.name);
    scene.listing("the restarted run's listing after the held copies");
    scene.value_is(40.0);
    other_scene.value_is(other_before->get<double>());
    scene.fail(other_scene.fault);
    return scene.fault;
}

std::string scene_copy_across_eight_restarts(GroundPeer& peer, const SceneParameter& parameter) {
    constexpr int kRuns = 9;
    constexpr uint32_t kKept = 70;
    Scene scene(peer, parameter);
    std::optional<HeldRequest> kept;
    for (int run = 0; run < kRuns; ++run) {
        if (run > 0) {
            start_afresh_after_quiet(peer);
        }
        // Each run asks in words of its own, as a ground that starts afresh.
        scene.listing("run " + std::to_string(run) + "'s listing");
        for (uint32_t seq = 1; seq < 80; ++seq) {
            const double value = 200.0 + static_cast<double>(run);
            if (run == 0 && seq == kKept) {
                // Its first send kept by one on the link; a resend is taken.
                kept = peer.request_holding(id_of("parameter_update"), scene.set_payload(value), 1);
                if (!kept->reply.answered || kept->reply.payload != Bytes{0}) {
                    scene.fail("the first run's set #70 was not answered as done");
                }
            } else {
                scene.set_done(value, "run " + std::to_string(run) + "'s set #" + std::to_string(seq));
            }
        }
        if (scene.failed()) {
            return scene.fault;
        }
    }
    const std::vector<Bytes> answers = scene.answers_to(kept->copies[0], kept->seq);
    if (count_done(answers) != 0) {
        scene.fail("the first run's copy after 8 restarts was answered " + text_of(answers));
    }
    scene.value_is(200.0 + kRuns - 1);
    return scene.fault;
}

std::string scene_straggler_of_the_run_before(GroundPeer& peer, const SceneParameter& parameter) {
    Scene scene(peer, parameter);
    scene.listing("the first run's listing");
    scene.set_done(10.0, "the first run's set");
    // Its last set is on its way (every send late) when the ground restarts.
    const HeldRequest straggler = peer.request_held(id_of("parameter_update"), scene.set_payload(12.0), 1);
    start_afresh_after_quiet(peer);
    scene.set_done(50.0, "the restarted run's first set");
    scene.set_done(51.0, "the restarted run's second set");
    // It reads every 0.5 s; the straggler comes 4 s into the restarted run.
    for (int i = 0; i < 8; ++i) {
        peer.pump(500000);
        scene.listing("the restarted run's listing");
    }
    const std::vector<Bytes> answers = scene.answers_to(straggler.copies[0], straggler.seq);
    if (count_done(answers) != 0) {
        scene.fail("the straggler of the run before was answered " + text_of(answers));
    }
    scene.listing("the restarted run's listing after the straggler");
    scene.value_is(51.0);
    return scene.fault;
}

LossyGround run_lossy_ground(GroundPeer& peer, const SceneParameter& parameter, int requests, int in_flight) {
    LossyGround run;
    Scene scene(peer, parameter);
    std::vector<std::pair<uint8_t, Bytes>> asked = scene.listings(requests);
    for (size_t i = 3; i < asked.size(); i += 4) {
        asked[i] = {id_of("parameter_update"), scene.set_payload(100.0 + static_cast<double>(i))};
    }
    run.requests = requests;
    for (const Reply& reply : peer.request_in_flight(asked, in_flight)) {
        if (!reply.answered) {
            ++run.unanswered;
            run.all_lost += reply.delivered == peer.lost_answers(reply.seq) ? 1 : 0;
        } else if (reply.id == id_of("parameter_ack") && reply.payload != Bytes{0}) {
            ++run.declined;
        }
    }
    run.error = scene.fault;
    return run;
}

}  // namespace orvanta::ground_peer
