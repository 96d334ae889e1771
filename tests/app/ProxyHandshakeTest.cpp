#include "app/model/ProxyHandshake.h"

#include <gtest/gtest.h>

#include <map>

namespace zkv {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes B(std::initializer_list<int> v) {
    Bytes out;
    for (int x : v)
        out.push_back(static_cast<std::uint8_t>(x));
    return out;
}

Bytes B(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// A host database with a few fixed names, so tests do not depend on the machine's.
std::uint32_t FakeResolve(const std::string& name) {
    static const std::map<std::string, std::uint32_t> kHosts = {
        {"srv", 0x0A000001},
        {"server.example", 0xC0A80102},
    };
    auto it = kHosts.find(name);
    return it == kHosts.end() ? kResolveFailed : it->second;
}

ProxyTarget Target(TPROXYVersion v, std::string host = "", std::string address = "10.0.0.1",
                   int port = 4636) {
    ProxyTarget t;
    t.version = v;
    t.host = std::move(host);
    t.address = std::move(address);
    t.port = port;
    return t;
}

// Feeds a reply the way the socket does: never more than the handshake asks for.
ProxyHandshake::Step FeedAll(ProxyHandshake& h, const Bytes& reply, std::size_t* left = nullptr) {
    ProxyHandshake::Step last;
    std::size_t at = 0;
    while (at < reply.size() && h.WantedBytes() > 0) {
        const std::size_t n = std::min(h.WantedBytes(), reply.size() - at);
        last = h.Feed(std::span<const std::uint8_t>(reply.data() + at, n));
        at += n;
        if (last.error || last.tunnelOpen || !last.send.empty())
            break;
    }
    if (left)
        *left = reply.size() - at;
    return last;
}

TEST(ProxyHandshakeSocks4, RequestCarriesPortAddressAndUserId) {
    auto t = Target(TPROXYVersion::SOCKS_4);
    t.userName = "ab";
    ProxyHandshake h(t, FakeResolve);
    auto s = h.Start();
    EXPECT_EQ(s.error, 0);
    EXPECT_TRUE(s.requestSent);
    EXPECT_EQ(s.send, B({0x04, 0x01, 0x12, 0x1C, 0x0A, 0x00, 0x00, 0x01, 0x61, 0x62, 0x00}));
    EXPECT_EQ(h.WantedBytes(), 8u);
}

TEST(ProxyHandshakeSocks4, HostIsResolvedLocallyOrRefused) {
    ProxyHandshake ok(Target(TPROXYVersion::SOCKS_4, "server.example"), FakeResolve);
    EXPECT_EQ(ok.Start().send, B({4, 1, 0x12, 0x1C, 192, 168, 1, 2, 0}));

    ProxyHandshake unknown(Target(TPROXYVersion::SOCKS_4, "nowhere"), FakeResolve);
    EXPECT_EQ(unknown.Start().error, proxyerr::kSocks4Unresolved);
    EXPECT_TRUE(unknown.Failed());

    ProxyHandshake bad(Target(TPROXYVersion::SOCKS_4, "", "10.0.0"), FakeResolve);
    EXPECT_EQ(bad.Start().error, proxyerr::kBadAddress);
}

TEST(ProxyHandshakeSocks4, ReplyCodesAndVersion) {
    struct Case {
        Bytes reply;
        int error;
    } cases[] = {
        {B({0, 90, 0, 0, 0, 0, 0, 0}), 0},
        {B({0, 91, 0, 0, 0, 0, 0, 0}), proxyerr::kSocks4Rejected},
        {B({0, 92, 0, 0, 0, 0, 0, 0}), proxyerr::kSocks4Rejected},
        {B({4, 90, 0, 0, 0, 0, 0, 0}), proxyerr::kSocks4BadVersion},
    };
    for (const auto& c : cases) {
        ProxyHandshake h(Target(TPROXYVersion::SOCKS_4), FakeResolve);
        h.Start();
        auto s = FeedAll(h, c.reply);
        EXPECT_EQ(s.error, c.error);
        EXPECT_EQ(s.tunnelOpen, c.error == 0);
        EXPECT_EQ(s.accepted, c.error == 0);
    }
}

TEST(ProxyHandshakeSocks4, SplitReplyIsCollectedAndFollowingDataIsLeft) {
    ProxyHandshake h(Target(TPROXYVersion::SOCKS_4), FakeResolve);
    h.Start();
    const Bytes first = B({0, 90, 0});
    auto s = h.Feed(first);
    EXPECT_FALSE(s.tunnelOpen);
    EXPECT_EQ(s.error, 0);
    EXPECT_EQ(h.WantedBytes(), 5u);
    // The rest of the reply and the server's first bytes arrive together.
    std::size_t left = 0;
    s = FeedAll(h, B({0, 0, 0, 0, 0, 'V', 'V'}), &left);
    EXPECT_TRUE(s.tunnelOpen);
    EXPECT_EQ(left, 2u);
    EXPECT_EQ(h.WantedBytes(), 0u);
}

TEST(ProxyHandshakeSocks4, ProxyClosingMidReplyIsShortReply) {
    ProxyHandshake h(Target(TPROXYVersion::SOCKS_4), FakeResolve);
    EXPECT_EQ(h.PeerClosed(), 0);
    h.Start();
    h.Feed(B({0, 90}));
    EXPECT_EQ(h.PeerClosed(), proxyerr::kShortReply);
}

TEST(ProxyHandshakeSocks4A, RemoteResolutionForm) {
    auto t = Target(TPROXYVersion::SOCKS_4A, "srv");
    t.userName = "u";
    t.useProxyToResolveHost = true;
    ProxyHandshake h(t, FakeResolve);
    EXPECT_EQ(h.Start().send, B({4, 1, 0x12, 0x1C, 0, 0, 0, 1, 'u', 0, 0x73, 0x72, 0x76, 0}));
}

TEST(ProxyHandshakeSocks4A, FallsBackToRemoteOnlyWhenLocalLookupFails) {
    auto local = Target(TPROXYVersion::SOCKS_4A, "srv");
    ProxyHandshake h1(local, FakeResolve);
    EXPECT_EQ(h1.Start().send, B({4, 1, 0x12, 0x1C, 10, 0, 0, 1, 0}));

    auto remote = Target(TPROXYVersion::SOCKS_4A, "far.away");
    ProxyHandshake h2(remote, FakeResolve);
    Bytes expect = B({4, 1, 0x12, 0x1C, 0, 0, 0, 1, 0});
    for (char c : std::string("far.away"))
        expect.push_back(static_cast<std::uint8_t>(c));
    expect.push_back(0);
    EXPECT_EQ(h2.Start().send, expect);

    ProxyHandshake h3(Target(TPROXYVersion::SOCKS_4A, "", "300.1.1.1"), FakeResolve);
    EXPECT_EQ(h3.Start().error, proxyerr::kBadAddress);
}

TEST(ProxyHandshakeSocks5, MethodReplies) {
    struct Case {
        Bytes reply;
        int error;
    } cases[] = {
        {B({5, 0xFF}), proxyerr::kSocks5NoMethod},
        {B({4, 0}), proxyerr::kSocks5NoMethod},
        {B({5, 1}), proxyerr::kSocks5OtherMethod},
        {B({5, 3}), proxyerr::kSocks5OtherMethod},
    };
    for (const auto& c : cases) {
        ProxyHandshake h(Target(TPROXYVersion::SOCKS_5), FakeResolve);
        EXPECT_EQ(h.Start().send, B({5, 2, 0, 2}));
        EXPECT_EQ(FeedAll(h, c.reply).error, c.error);
    }
}

TEST(ProxyHandshakeSocks5, NoAuthenticationThenConnectForms) {
    // Empty Host: the dotted Address.
    ProxyHandshake a(Target(TPROXYVersion::SOCKS_5, "", "127.0.0.1", 80), FakeResolve);
    a.Start();
    auto s = FeedAll(a, B({5, 0}));
    EXPECT_TRUE(s.accepted);
    EXPECT_TRUE(a.Socks5ConnectSent());
    EXPECT_EQ(s.send, B({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}));

    // A name resolved locally.
    ProxyHandshake b(Target(TPROXYVersion::SOCKS_5, "srv"), FakeResolve);
    b.Start();
    EXPECT_EQ(FeedAll(b, B({5, 0})).send, B({5, 1, 0, 1, 10, 0, 0, 1, 0x12, 0x1C}));

    // The proxy resolves: domain form.
    auto t = Target(TPROXYVersion::SOCKS_5, "srv");
    t.useProxyToResolveHost = true;
    ProxyHandshake c(t, FakeResolve);
    c.Start();
    EXPECT_EQ(FeedAll(c, B({5, 0})).send, B({5, 1, 0, 3, 3, 's', 'r', 'v', 0x12, 0x1C}));

    // A name that does not resolve locally goes in the domain form too.
    ProxyHandshake d(Target(TPROXYVersion::SOCKS_5, "x.y"), FakeResolve);
    d.Start();
    EXPECT_EQ(FeedAll(d, B({5, 0})).send, B({5, 1, 0, 3, 3, 'x', '.', 'y', 0x12, 0x1C}));

    // Neither a host nor a valid address.
    ProxyHandshake e(Target(TPROXYVersion::SOCKS_5, "", "nonsense"), FakeResolve);
    e.Start();
    EXPECT_EQ(FeedAll(e, B({5, 0})).error, proxyerr::kBadAddress);
}

TEST(ProxyHandshakeSocks5, UserPasswordLayoutsFollowRfc1929) {
    struct Case {
        std::string user, pass;
        Bytes expect;
    } cases[] = {
        {"bob", "pw", B({1, 3, 'b', 'o', 'b', 2, 'p', 'w'})},
        {"bob", "", B({1, 3, 'b', 'o', 'b', 0})},
        {"", "", B({1, 0, 0})},
    };
    for (const auto& c : cases) {
        auto t = Target(TPROXYVersion::SOCKS_5);
        t.userName = c.user;
        t.userPassword = c.pass;
        ProxyHandshake h(t, FakeResolve);
        h.Start();
        auto s = FeedAll(h, B({5, 2}));
        EXPECT_FALSE(s.accepted);
        EXPECT_TRUE(h.Socks5AuthSent());
        EXPECT_EQ(h.Socks5Method(), 2);
        EXPECT_EQ(s.send, c.expect) << c.user << "/" << c.pass;
    }
}

TEST(ProxyHandshakeSocks5, AuthenticationReply) {
    auto t = Target(TPROXYVersion::SOCKS_5);
    t.userName = "bob";
    t.userPassword = "pw";
    ProxyHandshake ok(t, FakeResolve);
    ok.Start();
    FeedAll(ok, B({5, 2}));
    auto s = FeedAll(ok, B({1, 0}));
    EXPECT_TRUE(s.accepted);
    EXPECT_EQ(s.send, B({5, 1, 0, 1, 10, 0, 0, 1, 0x12, 0x1C}));
    s = FeedAll(ok, B({5, 0, 0, 1, 1, 2, 3, 4, 0, 9}));
    EXPECT_TRUE(s.tunnelOpen);

    for (const Bytes& refusal : {B({1, 1}), B({5, 0}), B({1, 0xFF})}) {
        ProxyHandshake no(t, FakeResolve);
        no.Start();
        FeedAll(no, B({5, 2}));
        EXPECT_EQ(FeedAll(no, refusal).error, proxyerr::kSocks5AuthRefused);
    }
}

TEST(ProxyHandshakeSocks5, ConnectReplyCodes) {
    for (int code : {1, 5, 8, 255}) {
        ProxyHandshake h(Target(TPROXYVersion::SOCKS_5), FakeResolve);
        h.Start();
        FeedAll(h, B({5, 0}));
        EXPECT_EQ(FeedAll(h, B({5, code, 0, 1, 0, 0, 0, 0, 0, 0})).error,
                  proxyerr::kSocks5ConnectBase + code);
    }
    EXPECT_EQ(proxyerr::kSocks5ConnectBase + 5, 30015);
}

TEST(ProxyHandshakeSocks5, ConnectReplyLengthFollowsAddressType) {
    // A domain-name bound address: 7 + length bytes, none of them passed on as data.
    ProxyHandshake d(Target(TPROXYVersion::SOCKS_5), FakeResolve);
    d.Start();
    FeedAll(d, B({5, 0}));
    std::size_t left = 0;
    auto s = FeedAll(d, B({5, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 1, 'X'}), &left);
    EXPECT_TRUE(s.tunnelOpen);
    EXPECT_EQ(left, 1u);

    // IPv6: 22 bytes.
    ProxyHandshake v6(Target(TPROXYVersion::SOCKS_5), FakeResolve);
    v6.Start();
    FeedAll(v6, B({5, 0}));
    Bytes reply = B({5, 0, 0, 4});
    reply.resize(22, 0);
    reply.push_back('Y');
    s = FeedAll(v6, reply, &left);
    EXPECT_TRUE(s.tunnelOpen);
    EXPECT_EQ(left, 1u);

    // Arriving one byte at a time is fine.
    ProxyHandshake slow(Target(TPROXYVersion::SOCKS_5), FakeResolve);
    slow.Start();
    FeedAll(slow, B({5, 0}));
    const Bytes r = B({5, 0, 0, 1, 1, 2, 3, 4, 0, 9});
    for (std::size_t i = 0; i < r.size(); ++i) {
        s = slow.Feed(std::span<const std::uint8_t>(&r[i], 1));
        EXPECT_EQ(s.tunnelOpen, i + 1 == r.size());
    }
}

TEST(ProxyHandshakeHttp, RequestLinesWithAndWithoutUser) {
    ProxyHandshake plain(Target(TPROXYVersion::HTTP_PROXY, "srv", "", 4636), FakeResolve);
    auto s = plain.Start();
    EXPECT_TRUE(s.requestSent);
    EXPECT_EQ(std::string(s.send.begin(), s.send.end()), "CONNECT srv:4636 HTTP/1.0\r\n\r\n");

    auto t = Target(TPROXYVersion::HTTP_PROXY, "srv", "", 4636);
    t.userName = "Aladdin";
    t.userPassword = "open sesame";
    ProxyHandshake auth(t, FakeResolve);
    s = auth.Start();
    EXPECT_EQ(std::string(s.send.begin(), s.send.end()),
              "CONNECT srv:4636 HTTP/1.0\r\n"
              "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
              "\r\n");

    // Credentials longer than one base64 line stay on one header line.
    t.userName = std::string(60, 'u');
    ProxyHandshake longer(t, FakeResolve);
    s = longer.Start();
    const std::string req(s.send.begin(), s.send.end());
    EXPECT_EQ(std::count(req.begin(), req.end(), '\n'), 3);
}

TEST(ProxyHandshakeHttp, StatusLineDecides) {
    struct Case {
        std::string reply;
        int error;
    } cases[] = {
        {"HTTP/1.0 200 Connection established\r\n\r\n", 0},
        {"HTTP/1.1   200 OK\r\nProxy-Agent: x\r\n\r\n", 0},
        {"HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n"
         "Content-Length: 0\r\n\r\n",
         proxyerr::kHttpRefused},
        {"HTTP/1.0 403 Forbidden\r\n\r\n", proxyerr::kHttpRefused},
        {"NOBLANKS\r\n\r\n", proxyerr::kHttpRefused},
    };
    for (const auto& c : cases) {
        ProxyHandshake h(Target(TPROXYVersion::HTTP_PROXY, "srv"), FakeResolve);
        h.Start();
        std::size_t left = 0;
        auto s = FeedAll(h, B(c.reply + "after"), &left);
        EXPECT_EQ(s.error, c.error) << c.reply;
        EXPECT_EQ(s.tunnelOpen, c.error == 0) << c.reply;
        if (c.error == 0) {
            EXPECT_EQ(left, 5u); // "after" belongs to the server
            EXPECT_EQ(h.HttpReply(), c.reply);
        }
    }
}

TEST(ProxyHandshakeHttp, LineEndCounterNeedsCrLfCrLf) {
    ProxyHandshake h(Target(TPROXYVersion::HTTP_PROXY, "srv"), FakeResolve);
    h.Start();
    // LF LF, and CR CR LF, do not end the head; CR LF CR LF does.
    auto s = FeedAll(h, B(std::string("HTTP/1.0 200 OK\n\n\r\r\n")));
    EXPECT_FALSE(s.tunnelOpen);
    EXPECT_EQ(s.error, 0);
    s = FeedAll(h, B(std::string("\r\n")));
    EXPECT_FALSE(s.tunnelOpen); // the CR that came instead of an LF reset the count
    s = FeedAll(h, B(std::string("\r\n")));
    EXPECT_TRUE(s.tunnelOpen);
}

TEST(ProxyHandshakeHttp, EndlessReplyHeadIsRefused) {
    ProxyHandshake h(Target(TPROXYVersion::HTTP_PROXY, "srv"), FakeResolve);
    h.Start();
    const Bytes junk(ProxyHandshake::kMaxHttpReply + 10, 'x');
    EXPECT_EQ(FeedAll(h, junk).error, proxyerr::kHttpRefused);
    EXPECT_LE(h.HttpReply().size(), ProxyHandshake::kMaxHttpReply);
}

TEST(Base64, LinesOf76JoinedByCrLf) {
    const Bytes b57(57, 0xAB);
    const std::string one = BASE64EncodeData(b57.data(), 57);
    EXPECT_EQ(one.size(), 76u);
    EXPECT_EQ(one.find('\r'), std::string::npos);

    const Bytes b58(58, 0xAB);
    const std::string two = BASE64EncodeData(b58.data(), 58);
    ASSERT_EQ(two.size(), 76u + 2 + 4);
    EXPECT_EQ(two.substr(76, 2), "\r\n");
    EXPECT_EQ(two.substr(0, 76), one);
    EXPECT_EQ(two.back(), '=');
    EXPECT_NE(two.substr(two.size() - 2), "\r\n");
}

TEST(Base64, StandardVectorsAndEmpty) {
    auto enc = [](const std::string& s) {
        return BASE64EncodeData(reinterpret_cast<const std::uint8_t*>(s.data()),
                                static_cast<long>(s.size()));
    };
    EXPECT_EQ(enc("f"), "Zg==");
    EXPECT_EQ(enc("fo"), "Zm8=");
    EXPECT_EQ(enc("foo"), "Zm9v");
    EXPECT_EQ(enc("foobar"), "Zm9vYmFy");
    EXPECT_EQ(enc("\xff\xfe"), "//4=");
    const std::uint8_t x = 1;
    EXPECT_EQ(BASE64EncodeData(&x, 0), "");
    EXPECT_EQ(BASE64EncodeData(&x, -5), "");
}

TEST(ResolveHost, DottedLocalAndUnknown) {
    EXPECT_EQ(ResolveHost("10.0.0.1"), 0x0A000001u);
    EXPECT_EQ(ResolveHost("localhost"), 0x7F000001u);
    EXPECT_EQ(ResolveHost(""), kResolveFailed);
    EXPECT_EQ(ResolveHost("no-such-host.invalid"), kResolveFailed);
    std::uint32_t ip = 0;
    EXPECT_FALSE(ParseDottedIPv4("1.2.3", ip));
    EXPECT_FALSE(ParseDottedIPv4("1.2.3.256", ip));
    EXPECT_TRUE(ParseDottedIPv4("1.2.3.4", ip));
    EXPECT_EQ(ip, 0x01020304u);
}

} // namespace
} // namespace zkv
