/*
 * Exercises reference counting on String objects: the counts returned by addRef and releaseRef,
 * queryInterface lookups by exact interface name, notifications to a registry installed on the
 * shared libContext, concurrent add and release pairs, and Ptr copy and assignment.
 * RecordingRegistry keeps every notification in arrival order, so a test can compare the sequence
 * of creations and destructions.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nx/sdk/helpers/lib_context.h>
#include <nx/sdk/helpers/string.h>
#include <nx/sdk/ptr.h>

using namespace nx::sdk;

namespace {

// One registry notification: whether it was a creation, the object it concerns and the reference
// count passed along with it.
struct Event { bool created; const IRefCountable* object; int refCount; };

class RecordingRegistry: public IRefCountableRegistry
{
public:
    void notifyCreated(const IRefCountable* o, int n) override { events.push_back({true, o, n}); }
    void notifyDestroyed(const IRefCountable* o, int n) override { events.push_back({false, o, n}); }
    std::vector<Event> events;
};

} // namespace

TEST(RefCountable, CountsAndDeletesAtZero)
{
    // A new String starts with one reference. addRef gives 2, and the second releaseRef returns 0,
    // which deletes the object, so it is not touched afterwards.
    auto* object = new String("x");
    EXPECT_EQ(object->addRef(), 2);
    EXPECT_EQ(object->releaseRef(), 1);
    EXPECT_EQ(object->releaseRef(), 0);
}

TEST(RefCountable, QueryInterfaceWalksTheChain)
{
    auto string = toPtr(new String("x"));
    // A successful lookup adds a reference, which is why the count is 2 and the release follows at
    // once.
    IRefCountable* root = string->queryInterface("nx::sdk::IRefCountable");
    EXPECT_EQ(root, static_cast<IRefCountable*>(string.get()));
    EXPECT_EQ(string->refCount(), 2);
    root->releaseRef();
    IRefCountable* self = string->queryInterface("nx::sdk::IString");
    EXPECT_EQ(self, static_cast<IRefCountable*>(string.get()));
    self->releaseRef();
    // Lookup wants the exact name. A different interface, different letter case, an empty name or
    // a trailing space each give null and leave the count at 1.
    for (const char* refused: {"nx::sdk::IStringMap", "nx::sdk::istring", "", "nx::sdk::IString "})
    {
        EXPECT_EQ(string->queryInterface(refused), nullptr) << refused;
        EXPECT_EQ(string->refCount(), 1) << refused;
    }
    EXPECT_EQ(string->queryInterface(nullptr), nullptr);
}

TEST(RefCountable, RegistrySeesCreationAndDestruction)
{
    // Objects made before the registry is set are reported only at their destruction.
    auto* early = new String("early");
    auto* registry = new RecordingRegistry();
    libContext().setRefCountableRegistry(registry);
    auto* object = new String("x");
    object->releaseRef();
    early->releaseRef();
    // object gives a creation at count 1 and a destruction at count 0, and early adds one more
    // event, which makes three.
    ASSERT_EQ(registry->events.size(), 3u);
    EXPECT_TRUE(registry->events[0].created);
    EXPECT_EQ(registry->events[0].object, object);
    EXPECT_EQ(registry->events[0].refCount, 1);
    EXPECT_FALSE(registry->events[1].created);
    EXPECT_EQ(registry->events[1].object, object);
    EXPECT_EQ(registry->events[1].refCount, 0);
    EXPECT_EQ(registry->events[2].object, early);
}

TEST(RefCountable, ManyThreadsAddingAndReleasing)
{
    auto object = toPtr(new String("shared"));
    std::vector<std::thread> threads;
    // Eight threads each run 100000 balanced add and release pairs. A final count of 1 shows that
    // no step was lost and the object was never freed during the run.
    for (int t = 0; t < 8; ++t)
    {
        threads.emplace_back([&] {
            for (int i = 0; i < 100000; ++i)
            {
                object->addRef();
                object->releaseRef();
            }
        });
    }
    for (auto& thread: threads)
        thread.join();
    EXPECT_EQ(object->refCount(), 1);
}

TEST(Ptr, CopyAssignAdoptRelease)
{
    auto* a = new String("a");
    auto* b = new String("b");
    {
        Ptr<String> first = toPtr(a);
        // Copying adds a reference, while toPtr adopts the one that new gave without adding
        // another.
        Ptr<String> copy = first;
        EXPECT_EQ(a->refCount(), 2);
        copy = first; //< The same object: nothing changes.
        EXPECT_EQ(a->refCount(), 2);
        // b starts at 1, addRef makes it 2 and toPtr adopts it without adding. After the
        // assignment b holds 2, and a drops to 1 as copy lets go of it. Leaving the scope frees a
        // and brings b back to 1, which the final releaseRef takes to 0.
        b->addRef();
        copy = toPtr(b);
        EXPECT_EQ(a->refCount(), 1);
        EXPECT_EQ(b->refCount(), 2);
    }
    EXPECT_EQ(b->releaseRef(), 0);
}
