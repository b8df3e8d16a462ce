#pragma once

#include <string>

#include <gtest/gtest.h>

#include "support/capture_stdout.h"
#include "orvanta/att_pos_estimator/att_pos_estimator.h"
#include "orvanta/parameters/parameters.h"
#include "synthetic_feed.h"

namespace estimator_test {

namespace ap = orvanta::msgs::autopilot;

template <typename T>
void set_parameter(const char* name, T value) {
    orvanta::ParameterBase* p = orvanta::parameter_list()->find(name);
    ASSERT_NE(p, nullptr) << name;
    ASSERT_TRUE(p->set_value(reinterpret_cast<const uint8_t*>(&value), sizeof(value)));
    orvanta::parameter_list()->notify(false);
}

// Topics outlive the rigs of one test process; what one rig left there
// (markers, definitions, thrust) must not reach the next estimator, whose
// first read takes the newest message of each.
inline bool clear_shared_inputs() {
    ap::marker no_marker;
    no_marker.id = 255;
    orvanta::topics::marker()->publish(no_marker, 1);
    orvanta::topics::marker_definitions()->publish(ap::marker_definitions{});
    orvanta::topics::actuator_controls()->publish(ap::actuator_controls{});
    return true;
}

// The estimator on a synthetic feed, stepped in lock-step, with its console
// lines collected and the last ATTITUDE_POSITION kept.
struct Rig {
    explicit Rig(estimator_test::Script script)
        : cleared(clear_shared_inputs()),
          feed(std::move(script)),
          estimator(*orvanta::topics::gyro_report_group(), *orvanta::topics::accel_report_group()),
          reader(orvanta::topics::attitude_position()) {
        ap::attitude_position stale;
        reader.update(stale);
    }

    // One feed step and one estimator step; true when a message came out.
    bool step() {
        feed.step();
        EXPECT_TRUE(console.around([&] { return estimator.update(0); }));
        if (!reader.update(out)) {
            return false;
        }
        EXPECT_EQ(reader.get_timestamp(), feed.now()) << "stamped with the gyro sample's time";
        return true;
    }
    void run(int steps) {
        for (int i = 0; i < steps; ++i) {
            step();
        }
    }
    size_t lines_with(const std::string& needle) const { return console.count(needle); }

    Eigen::Quaterniond estimate() const {
        return Eigen::Quaterniond(out.att_q[0], out.att_q[1], out.att_q[2], out.att_q[3]);
    }
    // The truth turned about the world's down axis by `deg`.
    Eigen::Quaterniond truth_yawed(double deg) const {
        return Eigen::Quaterniond(Eigen::AngleAxisd(deg / kDeg, Eigen::Vector3d::UnitZ())) * feed.truth().q;
    }

    bool cleared;
    SyntheticFeed feed;
    orvanta::AttPosEstimator estimator;
    orvanta::Subscription<orvanta::Topic<ap::attitude_position, 1, 0>> reader;
    ap::attitude_position out{};
    orvanta::test::ConsoleCapture console;
};

}  // namespace estimator_test
