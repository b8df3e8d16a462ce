#pragma once

// Scenes of the request order played against a program that keeps a
// parameter: an honest ground that loses answers, sends late and restarts,
// and one on the link who holds sends of the ground's back and lets them
// through later. Each scene begins as a ground that starts afresh and
// returns what went against the order, empty when nothing did. A scene's
// ground restarts once its run before has been quiet for the order's window
// (10 s): the vehicle serves a ground that restarts while it asks no sooner.

#include <cstdint>
#include <string>

#include "orvanta/ornet/test/ground_peer/ground_peer.h"

namespace orvanta::ground_peer {

// A float parameter of the program's that the scenes set and read.
struct SceneParameter {
    std::string name;
    uint8_t type = 1;
};

// A set answered, its answer lost: its copy, sent after 40 other requests
// were answered (4 in flight), is answered as done; once a newer set of the
// parameter was taken, a copy is answered as not done.
std::string scene_copy_after_answers(GroundPeer& peer, const SceneParameter& parameter);
// A set whose first send is lost and whose resend comes after 40 newer
// requests were answered (4 in flight) is carried out.
std::string scene_late_first_send(GroundPeer& peer, const SceneParameter& parameter);
// The ground runs a read, a set, the read and a second set; it restarts
// and runs the same requests under the same numbers, then goes on; and
// `between_us` later once more. Every request is answered: a read with the
// value now, a set that a later one changed as not done, one that stands
// as done; what the ground asks after them is carried out.
std::string scene_restarts_with_the_same_start(GroundPeer& peer, const SceneParameter& parameter,
                                               int64_t between_us);
// A ground run's last set held whole; the ground restarts, reads under the
// same numbers and its set under that number is held whole too. The held
// set of the run before comes (the node takes it as the new run's own);
// the ground sets the parameter again and reads for 12 s; its own held set
// comes then: not carried out, the newest set's value stays.
std::string scene_held_set_of_each_run(GroundPeer& peer, const SceneParameter& parameter);
// A ground run reads under 16 numbers and its set under the next is held
// whole; the ground restarts, sets the parameter and reads in words of its
// own for 12 s; the held set comes then: not carried out.
std::string scene_held_set_of_the_run_before(GroundPeer& peer, const SceneParameter& parameter);
// Held sends of two ground runs before (a set of the first, let through
// while the second reads) come, and the ground starts afresh: its requests,
// 4 in flight, are each answered at its first send.
std::string scene_served_after_held_requests(GroundPeer& peer, const SceneParameter& parameter);

// A ground run sets the parameter and the last 4 sets are held whole; it
// restarts, its #0 is held once (a later send gets through), and it sets
// the parameter under #1 to #40 but for #10, a set of `other` held whole.
// After #40 is answered, while the ground still asks, the held copies come:
// the restart's #0, the run before's sets and the restart's #10. None is
// carried out: the parameter keeps #40's value and `other` its own.
std::string scene_held_sends_while_the_ground_asks(GroundPeer& peer, const SceneParameter& parameter,
                                                   const SceneParameter& other);
// The ground's first run sets the parameter and a copy of one of its sets
// (far past a run's first numbers) is kept; the ground restarts 8 times,
// each run setting the parameter under the same numbers. The copy, let
// through after the last run, is known: not carried out again.
std::string scene_copy_across_eight_restarts(GroundPeer& peer, const SceneParameter& parameter);
// The ground's run sets the parameter, and its next set is held whole as
// the ground restarts. The restarted run sets it twice and reads it every
// 0.5 s; the held set comes 4 s into the restarted run. It is not carried out:
// the parameter keeps the restart's last value.
std::string scene_straggler_of_the_run_before(GroundPeer& peer, const SceneParameter& parameter);

// What an honest ground's requests did on a faulty link: reads and sets of
// the parameter, `in_flight` at once, each sent up to 6 times 0.5 s apart.
struct LossyGround {
    int requests = 0;
    int unanswered = 0;
    // Of those, the ones whose every send was lost, or whose every answer.
    int all_lost = 0;
    int declined = 0;  // sets answered as not done (a newer one came first)
    std::string error;
};
LossyGround run_lossy_ground(GroundPeer& peer, const SceneParameter& parameter, int requests, int in_flight);

}  // namespace orvanta::ground_peer
