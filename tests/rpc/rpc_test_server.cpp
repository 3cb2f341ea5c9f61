// A kavro RPC server for the tests: listens on 127.0.0.1 and, where the host has it, on ::1
// only, registers one program version with the local rpcbind (for "tcp" and "tcp6") and
// answers from a fixed table. It unregisters and ends
// on SIGTERM or SIGINT.
//
//   kavro_rpc_test_server PROGRAM VERSION READY_FILE
//
// VERSION 2 speaks the version 2 records, VERSION 1 the version 1 records only. READY_FILE
// is written once the program is registered.
//
// Procedures: 1 get, 2 set (answers the input back), 3 names. Properties of get:
//   INT, FLOAT, DOUBLE, STRING       scalars
//   A_FLOAT, A_INT                   arrays
//   IMAGE                            a 4 x 2 image, image_flags 2
//   IMAGE.ERROR                      an image header with error 1003 in the error word
//   ERROR                            error 1003 with the text "value out of range"
//   SLEEP                            sleeps for the input's INT milliseconds (at most 60 s),
//                                    then answers INT 1
//   CRED                             the caller's AUTH_UNIX credential as TEXT:
//                                    "uid gid [group ...]\nmachine name"
//   DENY                             refuses the caller's credential (authentication error)
//   BADREPLY                         a reply the client cannot decode
//   HISTORY                          A_TS_DOUBLE history of 20 elements, element k at
//                                    1700000000 + 10 k s and (37 k mod 1000) ms, value
//                                    0.5 k - 2, status 3277 k; answered in pages of at most
//                                    4 elements: the newest of those at or after the start
//                                    and before the end (seconds). An IIII input gives them
//                                    as its first two integers, a TTII input as its times;
//                                    without either the whole history is the range.
// Any other property: error 1001 "illegal property".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kavro/eq_data.h"
#include "kavro/eq_rpc_xdr.h"

namespace {

volatile sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

rpcvers_t served_version = 2;

xdrproc_t request_decoder()
{
    return served_version == 2 ? reinterpret_cast<xdrproc_t>(xdr_param_block)
                               : reinterpret_cast<xdrproc_t>(xdr_param_block_old);
}

xdrproc_t reply_encoder()
{
    return served_version == 2 ? reinterpret_cast<xdrproc_t>(xdr_res_block)
                               : reinterpret_cast<xdrproc_t>(xdr_res_block_old);
}

// Sleeps ms milliseconds unless asked to stop.
void sleep_ms(long ms)
{
    const long step = 50;
    for (long slept = 0; slept < ms && !stop_requested; slept += step) {
        timespec pause{0, std::min(step, ms - slept) * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

std::string credential_text(const svc_req* request)
{
    if (request->rq_cred.oa_flavor != AUTH_UNIX || request->rq_clntcred == nullptr)
        return "no AUTH_UNIX credential";
    const auto* cred = static_cast<const authunix_parms*>(request->rq_clntcred);
    std::string text = std::to_string(cred->aup_uid) + " " + std::to_string(cred->aup_gid);
    for (u_int i = 0; i < cred->aup_len; ++i)
        text += " " + std::to_string(cred->aup_gids[i]);
    text += "\n";
    text += cred->aup_machname != nullptr ? cred->aup_machname : "";
    return text;
}

// Encodes a STRING whose count exceeds what any decoder accepts.
bool_t encode_bad_reply(XDR* xdrs, char*)
{
    int64_t time = 0;
    int error = 0;
    int type = DATA_STRING;
    u_int count = 100000;
    return xdr_time_t(xdrs, &time) && xdr_int(xdrs, &error) && xdr_int(xdrs, &type) &&
           xdr_u_int(xdrs, &count);
}

unsigned char image_pixels[8] = {1, 2, 3, 4, 5, 6, 7, 8};
char image_comment[] = "test image";

void fill_image(EqDataBlock& block)
{
    block.data.type = DATA_IMAGE;
    IMAGE& image = block.data.payload.image;
    image.header.width = 4;
    image.header.height = 2;
    image.header.aoi_width = 4;
    image.header.aoi_height = 2;
    image.header.bpp = 1;
    image.header.ebitpp = 8;
    image.header.hbin = 1;
    image.header.vbin = 1;
    image.header.image_flags = 2;
    image.header.length = sizeof image_pixels;
    image.comment = {sizeof image_comment, image_comment};
    image.pixels = {sizeof image_pixels, image_pixels};
}

constexpr int history_length = 20;
constexpr int history_page_size = 4;
constexpr unsigned history_begin = 1700000000;

// The newest page of the history elements whose seconds lie in [start, end), oldest first.
void fill_history_page(const EqDataBlock* input, EqData& value)
{
    int64_t start = INT64_MIN;
    int64_t end = INT64_MAX;
    if (input != nullptr && input->data.type == DATA_IIII) {
        start = input->data.payload.iiii.i1;
        end = input->data.payload.iiii.i2;
    } else if (input != nullptr && input->data.type == DATA_TTII) {
        start = input->data.payload.ttii.time1;
        end = input->data.payload.ttii.time2;
    }
    std::vector<int> page;
    for (int k = history_length - 1; k >= 0 && int(page.size()) < history_page_size; --k) {
        const int64_t seconds = int64_t(history_begin) + 10 * k;
        if (seconds >= start && seconds < end)
            page.insert(page.begin(), k);
    }
    value.set_type(DATA_A_TS_DOUBLE);
    for (std::size_t i = 0; i < page.size(); ++i) {
        const int k = page[i];
        value.set_ts_double(history_begin + 10 * k, static_cast<unsigned short>(37 * k % 1000),
                            static_cast<unsigned short>(3277 * k), 0.5 * k - 2.0, int(i));
    }
}

// Fills value with the answer of a read of property; false when the reply is sent
// otherwise.
bool answer_get(const std::string& property, const EqDataBlock* input, svc_req* request,
                SVCXPRT* transport, EqData& value, EqDataBlock& block)
{
    if (property == "INT") {
        value.set(42);
    } else if (property == "FLOAT") {
        value.set(2.5f);
    } else if (property == "DOUBLE") {
        value.set(-1.25);
    } else if (property == "STRING") {
        value.set("hello");
    } else if (property == "A_FLOAT") {
        for (int i = 0; i < 4; ++i)
            value.set(0.5f + float(i), i);
    } else if (property == "A_INT") {
        for (int i = 0; i < 5; ++i)
            value.set(i + 1, i);
    } else if (property == "IMAGE") {
        fill_image(block);
    } else if (property == "IMAGE.ERROR") {
        fill_image(block);
        block.error = 1003;
    } else if (property == "ERROR") {
        value.error(1003, "value out of range");
    } else if (property == "SLEEP") {
        long ms = 0;
        if (input != nullptr && input->data.type == DATA_INT)
            ms = input->data.payload.int_value;
        sleep_ms(std::min(std::max(ms, 0L), 60000L));
        value.set(1);
    } else if (property == "CRED") {
        value.set(credential_text(request));
    } else if (property == "HISTORY") {
        fill_history_page(input, value);
    } else if (property == "DENY") {
        svcerr_weakauth(transport);
        return false;
    } else if (property == "BADREPLY") {
        svc_sendreply(transport, reinterpret_cast<xdrproc_t>(encode_bad_reply), nullptr);
        return false;
    } else {
        value.error(1001, "illegal property");
    }
    return true;
}

void dispatch(svc_req* request, SVCXPRT* transport)
{
    if (request->rq_proc == NULLPROC) {
        // xdr_void takes no arguments: called through the generic type it ignores those it is given.
        svc_sendreply(transport, reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr);
        return;
    }
    if (request->rq_proc < 1 || request->rq_proc > 3) {
        svcerr_noproc(transport);
        return;
    }

    param_block arguments{};
    if (!svc_getargs(transport, request_decoder(), reinterpret_cast<char*>(&arguments))) {
        svcerr_decode(transport);
        svc_freeargs(transport, request_decoder(), reinterpret_cast<char*>(&arguments));
        return;
    }
    const std::string property = (arguments.name != nullptr && arguments.name->property.data != nullptr)
                                     ? arguments.name->property.data
                                     : "";

    EqDataBlock block{};
    EqData value(&block, false);
    value.time(1700000000L, 250000);
    bool send = true;
    switch (request->rq_proc) {
    case 1:
        send = answer_get(property, arguments.data, request, transport, value, block);
        break;
    case 2:
        if (arguments.data != nullptr) {
            EqData input(arguments.data, true);
            value.copy_from(&input);
        }
        break;
    case 3:
        value.set("INT FLOAT DOUBLE STRING A_FLOAT A_INT IMAGE ERROR SLEEP CRED");
        break;
    }
    if (send && !svc_sendreply(transport, reply_encoder(), reinterpret_cast<char*>(&block)))
        svcerr_systemerr(transport);
    svc_freeargs(transport, request_decoder(), reinterpret_cast<char*>(&arguments));
}

int listening_socket(int family)
{
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto& ipv4 = reinterpret_cast<sockaddr_in&>(address);
        ipv4.sin_family = AF_INET;
        ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof ipv4;
    } else {
        auto& ipv6 = reinterpret_cast<sockaddr_in6&>(address);
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_addr = in6addr_loopback;
        length = sizeof ipv6;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Serves the program on a loopback socket of family, registered for netid.
bool serve_on(int family, const char* netid, rpcprog_t program)
{
    const int fd = listening_socket(family);
    SVCXPRT* transport = fd >= 0 ? svc_vc_create(fd, 0, 0) : nullptr;
    netconfig* entry = getnetconfigent(netid);
    const bool registered = transport != nullptr && entry != nullptr &&
                            svc_reg(transport, program, served_version, dispatch, entry);
    if (entry != nullptr)
        freenetconfigent(entry);
    if (!registered)
        std::fprintf(stderr, "cannot serve program %lu version %lu over %s\n",
                     static_cast<unsigned long>(program), static_cast<unsigned long>(served_version),
                     netid);
    return registered;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PROGRAM VERSION READY_FILE\n", argv[0]);
        return 2;
    }
    const rpcprog_t program = std::strtoul(argv[1], nullptr, 0);
    served_version = std::strtoul(argv[2], nullptr, 0);
    const char* ready_file = argv[3];
    if (program == 0 || (served_version != 1 && served_version != 2)) {
        std::fprintf(stderr, "bad program or version\n");
        return 2;
    }

    struct sigaction action {};
    action.sa_handler = request_stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    svc_unreg(program, served_version);
    if (!serve_on(AF_INET, "tcp", program))
        return 1;
    // Without IPv6 on the host the server goes on with IPv4 alone.
    serve_on(AF_INET6, "tcp6", program);

    if (FILE* ready = std::fopen(ready_file, "w")) {
        std::fprintf(ready, "%d\n", static_cast<int>(getpid()));
        std::fclose(ready);
    }

    while (!stop_requested) {
        std::vector<pollfd> watched(svc_pollfd, svc_pollfd + svc_max_pollfd);
        const int n = poll(watched.data(), watched.size(), 200);
        if (n > 0)
            svc_getreq_poll(watched.data(), n);
        else if (n < 0 && errno != EINTR)
            break;
    }
    svc_unreg(program, served_version);
    return 0;
}
