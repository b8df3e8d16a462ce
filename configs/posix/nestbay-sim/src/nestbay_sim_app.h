#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "orvanta/application/application.h"
#include "orvanta/file/directory_lock.h"
#include "orvanta/nestbay/meteo/meteo_station.h"
#include "orvanta/nestbay/sim/batmon_sim.h"
#include "orvanta/nestbay/sim/simulator.h"
#include "orvanta/nestbay/station_sim/nestbay_sim.h"
#include "orvanta/net_device/net_device.h"
#include "orvanta/net_device_factory/net_device_factory.h"
#include "orvanta/topics/subscription.h"

namespace orvanta::nestbay {

// nestbay-sim: the station's control logic against a simulated bus with four
// chargers, three batteries and three motor controllers, talking ORNet to the
// ground, optionally with a real weather station. Load and unload sequences
// take batteries out of their slots and put fresh ones in.
class NestbaySimApp : public Application {
public:
    NestbaySimApp();

    // Builds everything and runs the main loop until SIGINT, SIGTERM or
    // SIGHUP, which end the program after its tasks (the saver's last save
    // among them); a start-up step that fails ends it with status 1 after
    // its line.
    void start(const cxxopts::ParseResult& result) override;

    // A reader on `port`, or none when no port is named or it does not open.
    static std::unique_ptr<MeteoStation> make_station(const std::string& port);
    // A new battery for the slot, registered and attached; null (after its
    // line) when either is refused, and then it is out of the simulation.
    static std::shared_ptr<BatmonSim> create_and_attach_batmon(const std::shared_ptr<NestbaySim>& station,
                                                                uint8_t slot);

private:
    // One look at the newest STATION_SEQ_STATUS: batteries leave their slot
    // when a load sequence starts and come back when an unload one finishes.
    // A load of an empty slot or an unload into a full one is refused when
    // its sequence starts: the sequence fails through the stop sequence and
    // the ground sees status 3.
    void swap_batteries(const std::shared_ptr<NestbaySim>& station);

    // Held for the program's life: one simulator per working directory.
    filesystem::DirectoryLock _directory_lock;
    net_device::NetDeviceFactory _factory;
    std::unique_ptr<MeteoStation> _meteo;
    RawSubscription _seq_status;
};

}  // namespace orvanta::nestbay
