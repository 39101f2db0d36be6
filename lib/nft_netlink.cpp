/*
 * Builds one nf_tables batch in memory and sends it over a netfilter netlink socket, so that a
 * list of set elements is added as a single transaction. add_set_elements lays a batch-begin
 * message, as many element messages as the list needs and a batch-end message into one
 * message_buffer. Only then does it open a netlink_socket, because the finished size decides the
 * send buffer. talk sends the bytes in one call and expects one acknowledgement per element
 * message.
 */
#include "nft_netlink.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <type_traits>

namespace orvane::detail {

namespace {

// A nested attribute's length is 16 bits: the elements of one message stay
// below it, and a transaction takes as many messages as it needs.
constexpr std::size_t nest_limit = 65000;

// Netlink messages laid end to end, as one sendmsg carries a transaction.
class message_buffer {
public:
    // Returns the header's offset for end_message, which fills in nlmsg_len once the contents are
    // known. An offset survives a reallocation of the vector, where a pointer would dangle.
    std::size_t begin_message(std::uint16_t type, std::uint16_t flags, std::uint32_t seq, std::uint8_t family,
                              std::uint16_t res_id) {
        const std::size_t at = grow(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)));
        nlmsghdr header{};
        header.nlmsg_type = type;
        header.nlmsg_flags = flags;
        header.nlmsg_seq = seq;
        nfgenmsg gen{};
        gen.nfgen_family = family;
        gen.version = NFNETLINK_V0;
        gen.res_id = htons(res_id);
        std::memcpy(&bytes[at], &header, sizeof header);
        std::memcpy(&bytes[at + NLMSG_HDRLEN], &gen, sizeof gen);
        return at;
    }
    // The length runs from the header to the buffer's end, so a message must be closed before the
    // next one begins.
    void end_message(std::size_t at) { set_length<nlmsghdr>(at, bytes.size() - at); }

    void attribute(std::uint16_t type, const void* data, std::size_t length) {
        // Space is rounded up to 4 bytes but nla_len is not: "ban4" with its terminator is 5
        // bytes, so nla_len is 9 while the buffer grows by 12. The padding is zero because grow
        // fills with zeros.
        const std::size_t at = grow(NLA_HDRLEN + NLA_ALIGN(length));
        const nlattr a{static_cast<std::uint16_t>(NLA_HDRLEN + length), type};
        std::memcpy(&bytes[at], &a, sizeof a);
        std::memcpy(&bytes[at + NLA_HDRLEN], data, length);
    }
    void text(std::uint16_t type, const char* s) { attribute(type, s, std::strlen(s) + 1); }

    std::size_t begin_nest(std::uint16_t type) {
        const std::size_t at = grow(NLA_HDRLEN);
        const nlattr a{0, static_cast<std::uint16_t>(type | NLA_F_NESTED)};
        std::memcpy(&bytes[at], &a, sizeof a);
        return at;
    }
    // Nests close innermost first, each right after its last attribute, since the length again
    // runs to the buffer's end.
    void end_nest(std::size_t at) { set_length<nlattr>(at, bytes.size() - at); }
    std::size_t since(std::size_t at) const { return bytes.size() - at; }

    const char* data() const { return bytes.data(); }
    std::size_t size() const { return bytes.size(); }

private:
    std::size_t grow(std::size_t n) {
        const std::size_t at = bytes.size();
        bytes.resize(at + n, 0);
        return at;
    }
    // Both headers start with their length, 32 bits for a message, 16 for
    // an attribute.
    template <typename header>
    void set_length(std::size_t at, std::size_t length) {
        header h;
        // Copied out and back rather than cast, since an offset in a char buffer promises no
        // alignment; the header's other fields keep their values.
        std::memcpy(&h, &bytes[at], sizeof h);
        if constexpr (std::is_same_v<header, nlmsghdr>)
            h.nlmsg_len = static_cast<std::uint32_t>(length);
        else
            h.nla_len = static_cast<std::uint16_t>(length);
        std::memcpy(&bytes[at], &h, sizeof h);
    }
    std::vector<char> bytes;
};

// Owns one descriptor and closes it on destruction, hence no copies. The constructor stays silent
// when the socket call fails; open reports it, so open comes before talk.
class netlink_socket {
public:
    netlink_socket() : fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER)) {}
    ~netlink_socket() {
        if (fd >= 0) ::close(fd);
    }
    netlink_socket(const netlink_socket&) = delete;
    netlink_socket& operator=(const netlink_socket&) = delete;

    bool open(std::size_t message_bytes, std::string& error) const {
        if (fd < 0) return fail(error, "cannot open a netfilter netlink socket");
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        // The port number is left at 0, so the kernel assigns a free one.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            return fail(error, "cannot bind a netfilter netlink socket");
        // The whole transaction goes in one send; CAP_NET_ADMIN may exceed
        // the system's default buffer size, as it must for a large one.
        const int send = static_cast<int>(message_bytes + 4096);
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &send, sizeof send) != 0 &&
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send, sizeof send) != 0)
            return fail(error, "cannot size the netlink send buffer");
        // Acknowledgements carry the header of the message alone, not its
        // elements back.
        const int one = 1;
        ::setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
        // The acknowledgements of a whole transaction queue up before the first recv, so 1 MiB is
        // asked for. Failure is tolerated: the socket then keeps the size it had.
        const int receive = 1 << 20;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receive, sizeof receive) != 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive);
        return true;
    }

    // Sends the transaction and reads its `acks` acknowledgements. The kernel
    // handles a batch within the send itself, so every answer is queued by
    // the time it returns: reading stops at an empty queue.
    bool talk(const message_buffer& out, std::size_t acks, std::string& error) const {
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        ssize_t sent;
        do {
            sent =
                ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
        } while (sent < 0 && errno == EINTR);
        if (sent != static_cast<ssize_t>(out.size())) return fail(error, "cannot send to netlink", errno);
        std::vector<char> in(std::size_t{64} * 1024);
        int refused = 0;
        while (acks > 0 && refused == 0) {
            // MSG_DONTWAIT turns an empty queue into EAGAIN, so a missing answer becomes an error
            // instead of a hang.
            const ssize_t got = ::recv(fd, in.data(), in.size(), MSG_DONTWAIT);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return fail(error, "netlink left " + std::to_string(acks) + " messages unanswered");
            if (got < 0) return fail(error, "cannot read netlink's answer", errno);
            auto length = static_cast<unsigned>(got);
            for (const auto* h = reinterpret_cast<const nlmsghdr*>(in.data()); NLMSG_OK(h, length);
                 h = NLMSG_NEXT(h, length)) {
                if (h->nlmsg_type != NLMSG_ERROR) continue;
                nlmsgerr answer;
                std::memcpy(&answer, NLMSG_DATA(h), sizeof answer);
                // An acknowledgement is an error message with code 0; a refusal carries a negative
                // errno, negated here for strerror. The rest of this datagram is still read, then
                // the outer loop stops.
                if (answer.error != 0) refused = -answer.error;
                // Keeps the unsigned count from wrapping if more answers arrive than were asked
                // for.
                if (acks > 0) --acks;
            }
        }
        if (refused != 0) return fail(error, "the kernel refused the elements", refused);
        return true;
    }

private:
    static bool fail(std::string& error, const std::string& what, int code = 0) {
        error = code == 0 ? what : what + ": " + std::strerror(code);
        return false;
    }
    int fd;
};

}  // namespace

// key_length bytes are read from each 16-byte key, so it must not exceed 16. An empty list
// succeeds without opening a socket.
bool add_set_elements(const char* set, std::size_t key_length, const std::vector<set_element>& elements,
                      std::string& error) {
    if (elements.empty()) return true;
    message_buffer out;
    std::uint32_t seq = 1;
    // The begin and end messages carry no NLM_F_ACK, so `messages`, which counts the element
    // messages alone, is the number of answers talk waits for.
    out.end_message(
        out.begin_message(NFNL_MSG_BATCH_BEGIN, NLM_F_REQUEST, seq++, AF_UNSPEC, NFNL_SUBSYS_NFTABLES));
    std::size_t messages = 0;
    std::size_t i = 0;
    while (i < elements.size()) {
        // "add element": NLM_F_CREATE without NLM_F_EXCL, so that an element
        // there already is no error and keeps its own timeout.
        const std::size_t message =
            out.begin_message((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWSETELEM,
                              NLM_F_REQUEST | NLM_F_CREATE | NLM_F_ACK, seq++, NFPROTO_INET, 0);
        out.text(NFTA_SET_ELEM_LIST_TABLE, "sentrel");
        out.text(NFTA_SET_ELEM_LIST_SET, set);
        const std::size_t list = out.begin_nest(NFTA_SET_ELEM_LIST_ELEMENTS);
        // The size is tested before an element goes in, so the last one may pass the limit: an
        // IPv6 element with a timeout takes 40 bytes, and 4 + 40 * 1625 = 65004 still fits 16
        // bits. The nest starts at 4 bytes, so each message takes at least one element, and `i`
        // carries on in the next.
        for (; i < elements.size() && out.since(list) < nest_limit; ++i) {
            const std::size_t element = out.begin_nest(NFTA_LIST_ELEM);
            const std::size_t key = out.begin_nest(NFTA_SET_ELEM_KEY);
            out.attribute(NFTA_DATA_VALUE, elements[i].key, key_length);
            out.end_nest(key);
            if (elements[i].timeout_ms >= 0) {
                // Milliseconds, 64 bits in network order.
                unsigned char ms[8];
                auto left = static_cast<std::uint64_t>(elements[i].timeout_ms);
                // Fills from the last byte back: 60000 is 0xEA60, so ms[7] is 0x60, ms[6] is 0xEA
                // and the others are 0.
                for (int b = 7; b >= 0; --b, left >>= 8) ms[b] = static_cast<unsigned char>(left & 0xff);
                out.attribute(NFTA_SET_ELEM_TIMEOUT, ms, sizeof ms);
            }
            out.end_nest(element);
        }
        out.end_nest(list);
        out.end_message(message);
        ++messages;
    }
    out.end_message(
        out.begin_message(NFNL_MSG_BATCH_END, NLM_F_REQUEST, seq++, AF_UNSPEC, NFNL_SUBSYS_NFTABLES));
    netlink_socket socket;
    return socket.open(out.size(), error) && socket.talk(out, messages, error);
}

}  // namespace orvane::detail
