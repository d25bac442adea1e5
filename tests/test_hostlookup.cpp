// The name lookup that the window's link and velmar-drive share, without any
// display: each address's share of the time, a lookup's answer by waiting
// and by its descriptor, and lookups given up counted out when they end.
#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "hostlookup.h"

namespace {

constexpr int LOOKUP_LIMIT_MS = 10000;

struct ShareCase {
    int64_t nLeftMs;
    size_t nAddressesLeft;
    int64_t nWantMs;
};

const ShareCase kShares[] = {
    {9000, 3, 3000},   // the first of three gets a third
    {6000, 2, 3000},   // what is left after it, halved
    {3000, 1, 3000},   // the last address has all that is left
    {10, 4, 2},        // rounded down: the shares never add up to more
    {0, 2, 0},         // no time left, no share
    {500, 0, 500},     // no address left to share with
};

TEST(HostLookupTest, EachAddressGetsAnEqualShareOfTheTimeLeftAndTheLastAllOfIt)
{
    for (const ShareCase& c : kShares)
        EXPECT_EQ(AddressShareMs(c.nLeftMs, c.nAddressesLeft), c.nWantMs) << c.nLeftMs << " ms, " << c.nAddressesLeft;
}

TEST(HostLookupTest, ANumericAddressIsTakenWithoutTheNameService)
{
    const CHostAnswer answer = LookUpHost("127.0.0.1", 10001, AI_NUMERICHOST);
    ASSERT_EQ(answer.m_nResult, 0) << gai_strerror(answer.m_nResult);
    ASSERT_EQ(answer.m_vAddresses.size(), 1u);
    const CHostAddress& address = answer.m_vAddresses[0];
    EXPECT_EQ(address.m_nFamily, AF_INET);
    EXPECT_EQ(address.m_nLen, sizeof(sockaddr_in));
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in&>(address.m_addr).sin_port), 10001);
    EXPECT_EQ(LookUpHost("velmar.example", 10001, AI_NUMERICHOST).m_nResult, EAI_NONAME);
}

// The window waits for the answer; the driver watches the descriptor in its
// loop. Both get the same addresses.
TEST(HostLookupTest, TheAnswerComesByWaitingAndByTheDescriptor)
{
    CHostAnswer waited;
    {
        CHostLookup lookup;
        int error = 0;
        ASSERT_TRUE(lookup.Start("localhost", 10001, error)) << error;
        ASSERT_TRUE(lookup.WaitFor(LOOKUP_LIMIT_MS, waited));
        EXPECT_EQ(lookup.Fd(), -1) << "an answer taken leaves nothing to watch";
    }
    ASSERT_EQ(waited.m_nResult, 0);
    ASSERT_FALSE(waited.m_vAddresses.empty());

    CHostLookup lookup;
    int error = 0;
    ASSERT_TRUE(lookup.Start("localhost", 10001, error)) << error;
    ASSERT_GE(lookup.Fd(), 0);
    pollfd p {lookup.Fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, LOOKUP_LIMIT_MS), 1) << "the descriptor never woke its watcher";
    CHostAnswer taken;
    ASSERT_TRUE(lookup.Take(taken));
    EXPECT_EQ(taken.m_vAddresses.size(), waited.m_vAddresses.size());
    EXPECT_FALSE(lookup.Take(taken)) << "one answer, taken once";
}

// A lookup given up is a stray until its thread ends, and then no longer:
// strays that were never counted out would soon refuse every attempt.
TEST(HostLookupTest, LookupsGivenUpAreCountedOutWhenTheirThreadsEnd)
{
    const int before = CHostLookup::Strays();
    for (int i = 0; i < 8; ++i) {
        CHostLookup lookup;
        int error = 0;
        ASSERT_TRUE(lookup.Start("localhost", 10001, error)) << error;
        lookup.GiveUp();  // at once, most likely before the answer
        EXPECT_EQ(lookup.Fd(), -1);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(LOOKUP_LIMIT_MS);
    while (CHostLookup::Strays() > before && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(CHostLookup::Strays(), before);
}

}  // namespace
