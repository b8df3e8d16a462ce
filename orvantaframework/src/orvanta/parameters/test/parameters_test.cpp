/*
 * Tests the process-wide parameter list through real parameters: registration, lookup, setting
 * values and defaults, calls to a storage, announcements and the text dump. Values written as raw
 * bytes and marked changed stand for values that come from a file or a remote set. Fake storages
 * count calls, return chosen results or watch the order of saves, while the revision of the update
 * topic shows whether something was announced. Because the list and the topic are shared by the
 * whole process, the fixture demands an empty list before a test and detaches the storage after
 * it.
 */
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/parameters/parameters.h"
#include "orvanta/topics/subscription.h"

namespace {

using orvanta::Parameter;
using orvanta::ParameterBase;
using orvanta::ParameterFormatted;
using orvanta::ParameterList;
using orvanta::parameter_list;

// Parameters are process-wide; every test leaves the list as it found it
// (empty: no parameter outlives its test).

// Sets a value as the parameters file or a remote set does: through the
// bytes, marking it changed from outside.
template <typename T>
void set_from_outside(ParameterBase& parameter, T value) {
    // set_value() only writes the bytes and leaves the changed flag alone, so the flag is set
    // separately. Without it, a later set_default() would overwrite the value.
    parameter.set_value(reinterpret_cast<const uint8_t*>(&value), sizeof(value));
    parameter.changed = true;
}

// A storage whose load sets one parameter, as a parameters file would.
class FakeStorage : public orvanta::ParameterStorage {
public:
    int load() override {
        // The call is counted even when it is set to fail, so a test can tell a failed load from
        // one that never reached the storage.
        ++loads;
        if (load_result == 0) {
            // Tests that do not create LOADED_INT get a null pointer here; the load then succeeds
            // without setting anything.
            if (ParameterBase* p = parameter_list()->find("LOADED_INT")) {
                set_from_outside(*p, int32_t{77});
            }
        }
        return load_result;
    }
    int save() override {
        ++saves;
        return save_result;
    }
    int clear() override {
        ++clears;
        return 0;
    }

    // Results handed back to the caller. A test sets a negative number to play a failing storage,
    // and may change it between calls.
    int load_result = 0;
    int save_result = 0;
    int loads = 0;
    int saves = 0;
    int clears = 0;
};

// Reads the topic's revision under its mutex. A test takes it before and after a call: an equal
// number means that nothing was published in between.
uint64_t update_revision() {
    auto* topic = orvanta::topics::parameters_update();
    std::lock_guard<orvanta::Mutex> lock(topic->mutex);
    return topic->get_last_revision();
}

struct ListFixture : ::testing::Test {
    void SetUp() override { ASSERT_EQ(parameter_list()->size(), 0u) << "a parameter leaked from another test"; }
    // A test's storage is a local variable of the test body and is already destroyed here, so the
    // list must not keep pointing to it when the next test starts.
    void TearDown() override { parameter_list()->set_storage(nullptr); }
};

using ParameterRegistration = ListFixture;
using ParameterStorageCalls = ListFixture;
using ParameterDump = ListFixture;

// The list knows a parameter by its address. A copy or a moved object would live at another
// address that was never registered, so these operations must not compile.
static_assert(!std::is_copy_constructible_v<Parameter<float>>);
static_assert(!std::is_copy_assignable_v<Parameter<float>>);
static_assert(!std::is_move_constructible_v<Parameter<float>>);
static_assert(!std::is_move_assignable_v<Parameter<float>>);
static_assert(!std::is_move_assignable_v<ParameterBase>);

TEST_F(ParameterRegistration, ConstructingRegistersWithTheDefaultAndDestroyingRemovesWithShift) {
    // Held by pointer so that the first entry can be destroyed while the two behind it live on;
    // that is what makes the shift visible.
    auto a = std::make_unique<Parameter<int32_t>>("A_INT", 3);
    Parameter<float> x("X", 1.5f);
    Parameter<double> c("C_DOUBLE", -2.25);

    auto* list = parameter_list();
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[1], &x);
    EXPECT_EQ(list->get_id(&x), 1);
    EXPECT_EQ(x.get(), 1.5f);
    EXPECT_EQ(x.get_default(), 1.5f);
    EXPECT_EQ(x.type, orvanta::PARAM_TYPE_FLOAT);
    EXPECT_EQ(x.value.len, 4u);
    EXPECT_FALSE(x.changed);
    // The value is kept as bytes, so it is copied out with memcpy instead of being read through a
    // float pointer, which avoids alignment and aliasing trouble.
    float bytes_value;
    memcpy(&bytes_value, x.value.data, sizeof(bytes_value));
    EXPECT_EQ(bytes_value, 1.5f);
    EXPECT_EQ(c.type, orvanta::PARAM_TYPE_DOUBLE);
    EXPECT_EQ(c.value.len, 8u);

    // Removing index 0 moves x from 1 to 0 and c from 2 to 1. An index is therefore valid only
    // until a parameter is removed, while the pointer stays good.
    a.reset();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0], &x);
    EXPECT_EQ((*list)[1], &c);
    EXPECT_EQ(list->get_id(&x), 0);
    EXPECT_EQ(list->get_id(&c), 1);
}

TEST_F(ParameterRegistration, DuplicateNamesAreBothRegisteredAndFindGivesTheFirst) {
    auto first = std::make_unique<Parameter<int32_t>>("DUP", 1);
    Parameter<int32_t> second("DUP", 2);

    EXPECT_EQ(parameter_list()->size(), 2u);
    EXPECT_EQ(parameter_list()->find("DUP"), first.get());
    EXPECT_EQ(parameter_list()->find("dup"), nullptr) << "names match case-sensitively";
    EXPECT_EQ(parameter_list()->find("DU"), nullptr);
    EXPECT_EQ(parameter_list()->find("NONE"), nullptr);

    // Once the first entry is gone, the second one, hidden behind it until now, is what the name
    // finds.
    first.reset();
    EXPECT_EQ(parameter_list()->find("DUP"), &second);
}

TEST_F(ParameterRegistration, RemovingAnUnregisteredPointerChangesNothing) {
    Parameter<int32_t> a("A", 1);
    Parameter<int32_t> b("B", 2);
    // This address lies inside a live parameter but is not that of a listed one. No ParameterBase
    // exists there, so the test holds only while remove() and get_id() compare the address without
    // reading through it.
    ParameterBase* stranger = reinterpret_cast<ParameterBase*>(&a.value);
    parameter_list()->remove(stranger);
    EXPECT_EQ(parameter_list()->size(), 2u);
    EXPECT_EQ(parameter_list()->get_id(stranger), -1);
}

TEST_F(ParameterRegistration, FormattedNamesCarryTheInstanceAndAreFound) {
    ParameterFormatted<int32_t> baud("GNS%i_BAUDRATE", 2, 115200);
    ParameterFormatted<float> pos("GNS%i_POS_X", 0, 0.5f);
    // The buffer holds 31 characters and the terminator.
    ParameterFormatted<int32_t> longer("A_VERY_LONG_PARAMETER_NAME_%i_ABCDEFGHIJ", 7, 0);

    EXPECT_STREQ(baud.name, "GNS2_BAUDRATE");
    EXPECT_EQ(parameter_list()->find("GNS2_BAUDRATE"), &baud);
    EXPECT_EQ(baud.get(), 115200);
    EXPECT_EQ(parameter_list()->find("GNS0_POS_X"), &pos);
    // The text before the number takes 27 characters and the number one, which leaves room for
    // three of the suffix: 27 + 1 + 3 = 31.
    EXPECT_EQ(strlen(longer.name), 31u);
    EXPECT_STREQ(longer.name, "A_VERY_LONG_PARAMETER_NAME_7_AB");
}

TEST_F(ParameterRegistration, RegistrationsFromSeveralThreadsAreAllListed) {
    constexpr int kThreads = 6;
    constexpr int kEach = 20;
    // The slots exist before the threads start, and thread t writes only slots t * 20 to t * 20 +
    // 19. The threads thus share no element, and the registration inside the constructor is the
    // only thing they compete for.
    std::vector<std::unique_ptr<Parameter<int32_t>>> params(kThreads * kEach);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs;
        // params is captured by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                params[t * kEach + i] = std::make_unique<Parameter<int32_t>>("THREADED", i);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(parameter_list()->size(), static_cast<size_t>(kThreads * kEach));
    // The parameters share one name, so find() could not tell them apart; get_id() looks for the
    // address and shows that none was lost.
    for (const auto& p : params) {
        EXPECT_GE(parameter_list()->get_id(p.get()), 0);
    }
}

TEST_F(ParameterRegistration, ValuesAreSetWholeOrNotAtAll) {
    Parameter<int32_t> i("I", 5);
    const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Eight bytes do not fit a four-byte parameter. The call must refuse them and keep both value
    // and length, not store the first four.
    EXPECT_FALSE(i.set_value(eight, sizeof(eight)));
    EXPECT_EQ(i.get(), 5);
    EXPECT_EQ(i.value.len, 4u);

    const int32_t v = -42;
    EXPECT_TRUE(i.set_value(reinterpret_cast<const uint8_t*>(&v), sizeof(v)));
    EXPECT_EQ(i.get(), -42);
    EXPECT_EQ(static_cast<int32_t>(i), -42);
    EXPECT_FALSE(i.changed) << "the writer decides whether the value changed from outside";

    // Reading follows the same rule: a buffer of two bytes is too small for four, so the result is
    // 0 and not a partial copy.
    uint8_t out[2];
    EXPECT_EQ(i.get_value(out, sizeof(out)), 0u);
}

TEST_F(ParameterRegistration, ANewDefaultMovesTheValueUnlessItWasSetFromOutside) {
    Parameter<int32_t> plain("SIM_GNSS_FIX", 3);
    Parameter<int32_t> from_file("SIM_GNSS_CORR", 0);
    // Marks the 9 as coming from outside. This is the only difference that matters between the two
    // parameters when their defaults change below.
    set_from_outside(from_file, int32_t{9});

    plain.set_default(6);
    from_file.set_default(2);

    EXPECT_EQ(plain.get(), 6);
    EXPECT_EQ(plain.get_default(), 6);
    EXPECT_EQ(from_file.get(), 9);
    EXPECT_EQ(from_file.get_default(), 2);
}

TEST_F(ParameterStorageCalls, WithoutStorageEveryCallFailsAndNothingIsAnnounced) {
    const uint64_t before = update_revision();
    EXPECT_EQ(parameter_list()->load(), -1);
    EXPECT_EQ(parameter_list()->save(), -1);
    EXPECT_EQ(parameter_list()->clear(), -1);
    EXPECT_EQ(update_revision(), before);
}

TEST_F(ParameterStorageCalls, ASuccessfulLoadIsAnnouncedAsSaved) {
    Parameter<int32_t> loaded("LOADED_INT", 1);
    FakeStorage storage;
    parameter_list()->set_storage(&storage);
    orvanta::Subscription sub(orvanta::topics::parameters_update());
    // The topic outlives the tests, so earlier announcements may still be there. Starting from the
    // current revision makes update() report only what this test publishes.
    sub.get_last_revision() = update_revision();

    EXPECT_EQ(parameter_list()->load(), 0);
    EXPECT_EQ(storage.loads, 1);
    EXPECT_EQ(loaded.get(), 77);
    orvanta::msgs::autopilot::parameters_update msg;
    ASSERT_TRUE(sub.update(msg));
    EXPECT_EQ(msg.saved, 1);
    EXPECT_FALSE(sub.update(msg)) << "one load, one announcement";
}

TEST_F(ParameterStorageCalls, AFailedLoadReturnsTheStorageErrorAndAnnouncesNothing) {
    FakeStorage storage;
    // An unusual error number shows that load() passes on the storage's own result and does not
    // replace it with the -1 used when there is no storage.
    storage.load_result = -3;
    parameter_list()->set_storage(&storage);
    const uint64_t before = update_revision();
    EXPECT_EQ(parameter_list()->load(), -3);
    EXPECT_EQ(update_revision(), before);
}

TEST_F(ParameterStorageCalls, SaveAndClearPassTheStorageResultAndAnnounceNothing) {
    FakeStorage storage;
    storage.save_result = -1;
    parameter_list()->set_storage(&storage);
    const uint64_t before = update_revision();
    EXPECT_EQ(parameter_list()->save(), -1);
    // The first save failed and the second succeeds; both reach the storage, which is why the
    // count below is 2.
    storage.save_result = 0;
    EXPECT_EQ(parameter_list()->save(), 0);
    EXPECT_EQ(parameter_list()->clear(), 0);
    EXPECT_EQ(storage.saves, 2);
    EXPECT_EQ(storage.clears, 1);
    EXPECT_EQ(update_revision(), before);
}

TEST_F(ParameterStorageCalls, ResetAfterALoadRestoresDefaultsWithoutAnnouncing) {
    Parameter<int32_t> loaded("LOADED_INT", 1);
    Parameter<double> d("D", 0.125);
    // This one is changed by hand and the other by the load, so reset() has to restore changes
    // from both sources.
    set_from_outside(d, 8.5);
    FakeStorage storage;
    parameter_list()->set_storage(&storage);
    ASSERT_EQ(parameter_list()->load(), 0);
    ASSERT_TRUE(loaded.changed);

    const uint64_t before = update_revision();
    parameter_list()->reset();
    EXPECT_EQ(loaded.get(), 1);
    EXPECT_EQ(d.get(), 0.125);
    EXPECT_FALSE(loaded.changed);
    EXPECT_FALSE(d.changed);
    EXPECT_EQ(update_revision(), before);
}

TEST_F(ParameterStorageCalls, NotifyPublishesTheSavedFlagAndWakesAWaiter) {
    orvanta::Subscription sub(orvanta::topics::parameters_update());
    sub.get_last_revision() = update_revision();
    orvanta::msgs::autopilot::parameters_update got;
    // 7 is neither of the two values that notify() sends, so reading 0 later proves that the
    // waiter received a message.
    got.saved = 7;
    // The thread may reach wait() before or after the announcement. The test ends in both cases
    // only if wait() also returns for a revision that was published before it was called.
    std::thread waiter([&] { sub.wait(got); });
    parameter_list()->notify(false);
    waiter.join();
    EXPECT_EQ(got.saved, 0);

    parameter_list()->notify(true);
    ASSERT_TRUE(sub.update(got));
    EXPECT_EQ(got.saved, 1);
}

// What an orderly stop must still write: a change announced after the
// last load, save or clear that succeeded, and nothing else.
TEST_F(ParameterStorageCalls, UnsavedChangesAreTheChangesAnnouncedSinceTheLastSave) {
    FakeStorage storage;
    parameter_list()->set_storage(&storage);
    // An earlier test may have announced a change without saving it. This save gives the table a
    // known start with nothing left to write.
    ASSERT_EQ(parameter_list()->save(), 0);
    ParameterList& list = *parameter_list();
    // The steps build on each other: each starts from the state the one before it left, so their
    // order matters. A result set in the storage also stays until a later step changes it.
    const struct {
        const char* step;
        std::function<void()> run;
        bool unsaved;
    } kSteps[] = {
        {"saved", [] {}, false},
        {"a change", [&] { list.notify(false); }, true},
        {"saved again", [&] { list.save(); }, false},
        {"a load's own announcement", [&] { list.load(); }, false},
        {"a change after the load", [&] { list.notify(false); }, true},
        {"a load over it", [&] { list.load(); }, false},
        {"a change after a clear", [&] { list.notify(false); }, true},
        {"the clear", [&] { list.clear(); }, false},
        {"a change", [&] { list.notify(false); }, true},
        {"a save that fails", [&] { storage.save_result = -1; list.save(); }, true},
        {"a load that fails", [&] { storage.load_result = -1; list.load(); }, true},
        {"a save that succeeds", [&] { storage.save_result = 0; list.save(); }, false},
    };
    for (const auto& s : kSteps) {
        SCOPED_TRACE(s.step);
        s.run();
        EXPECT_EQ(list.unsaved_changes(), s.unsaved);
    }
}

// A storage that reads the value of T_SEQ, lets other threads run, and then
// stores what it read, as a file save reads the values, writes them and
// replaces the file. It notes a save that ran beside another one and a value
// that went back, as an older save finishing after a newer one leaves it.
class OrderCheckingStorage : public orvanta::ParameterStorage {
public:
    // Keeps a reference, so the watched parameter must outlive the storage; the test declares it
    // first.
    explicit OrderCheckingStorage(const Parameter<int32_t>& watched) : _watched(watched) {}
    int load() override { return 0; }
    int clear() override { return 0; }
    int save() override {
        // The increment returns the new number of callers inside. A lone save sees 1, while a
        // second one entering before the first has left sees 2.
        if (++_inside > 1) {
            overlapped = true;
        }
        const int32_t read = _watched.get();
        // Giving up the processor between reading and storing makes it likelier that another save
        // slips in here if nothing holds it back.
        for (int i = 0; i < 3; ++i) {
            std::this_thread::yield();
        }
        {
            std::lock_guard<std::mutex> lock(_mutex);
            // Once set, the flag stays set. If one save reads 5 and another stores 6 before it
            // continues, 5 < 6 reveals the step back; storing an equal value again is fine.
            went_back = went_back || read < _stored;
            _stored = read;
        }
        --_inside;
        return 0;
    }
    int32_t stored() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _stored;
    }

    std::atomic<bool> overlapped{false};
    std::atomic<bool> went_back{false};

private:
    const Parameter<int32_t>& _watched;
    std::atomic<int> _inside{0};
    std::mutex _mutex;
    int32_t _stored = 0;
};

// A request handler saves each change before it answers while a saver task
// saves after every announcement: the saves run one at a time, so the file
// never goes back to an older value and ends with the newest.
TEST_F(ParameterStorageCalls, SavesFromTwoThreadsRunInOrderAndTheNewestIsLast) {
    Parameter<int32_t> seq("T_SEQ", 0);
    OrderCheckingStorage storage(seq);
    parameter_list()->set_storage(&storage);
    std::atomic<bool> done{false};
    std::thread saver([&] {
        // Saves without pause, so that its calls meet those of the main thread as often as
        // possible.
        while (!done) {
            parameter_list()->save();
        }
    });
    constexpr int32_t kChanges = 2000;
    for (int32_t i = 1; i <= kChanges; ++i) {
        seq.set(i);
        parameter_list()->save();
    }
    // Set after the last change was saved. The saver may still run a save afterwards, but it then
    // reads 2000 as well, so the final value holds.
    done = true;
    // Joining first ensures that no save is still running when the flags and the stored value are
    // checked.
    saver.join();
    EXPECT_FALSE(storage.overlapped);
    EXPECT_FALSE(storage.went_back);
    EXPECT_EQ(storage.stored(), kChanges);
}

TEST_F(ParameterDump, AnEmptyListPrintsTheHeaderAndNoOverflow) {
    testing::internal::CaptureStdout();
    parameter_list()->dump();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Parameters:\n\tOverflowed: no\n");
}

TEST_F(ParameterDump, ValuesPrintAsIntegersOrWithSixDecimalsCutToFifteenCharacters) {
    Parameter<int32_t> i("MC_INT", -12);
    Parameter<float> f("MC_FLOAT", 1.5f);
    // With six decimals this would be 123456789.125000, which has 16 characters; the cut to 15
    // drops the last zero.
    Parameter<double> d("MC_DOUBLE", 123456789.125);
    testing::internal::CaptureStdout();
    parameter_list()->dump();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Parameters:\n"
              "\tMC_INT = -12\n"
              "\tMC_FLOAT = 1.500000\n"
              "\tMC_DOUBLE = 123456789.12500\n"
              "\tOverflowed: no\n");
}

}  // namespace
