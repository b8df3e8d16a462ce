/*
 * Starts a Python script with pipes on its standard input and output, reads the port it announces,
 * and then sends HTTP requests to that port. The constructor blocks until the announcement or the
 * end of the child's output, so requests can follow at once. stop() closes the child's input,
 * signals it and reaps it.
 */
#include "support/fake_server.h"

#include <csignal>
#include <cstdio>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child_process.h"

namespace orvanta::test {

namespace {

// libcurl may deliver a reply in several pieces, so they are appended; returning fewer bytes than
// it passed would abort the transfer.
size_t keep(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

}  // namespace

FakeServer::FakeServer(const std::string& script, const std::vector<std::string>& options) {
    std::vector<std::string> args{ORVANTA_PYTHON3, script};
    args.insert(args.end(), options.begin(), options.end());
    // The child keeps only the ends it takes as its standard input and
    // output. The parent's end of the child's standard input stays
    // inheritable, as the tests that start further programs have always had
    // it.
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) {
        return;
    }
    fcntl(from_child[0], F_SETFD, FD_CLOEXEC);
    _pid = detail::spawn(args, to_child[0], from_child[1], to_child[1]);
    close(to_child[0]);
    // While the parent held this write end, a child that died silently would not show as end of
    // file and the read below would block.
    close(from_child[1]);
    _stdin = to_child[1];
    FILE* out = fdopen(from_child[0], "r");
    if (out != nullptr && fscanf(out, "PORT %d", &_port) != 1) {
        _port = 0;
    }
    if (out != nullptr) {
        fclose(out);
    }
}

void FakeServer::stop() {
    if (_pid > 0) {
        close(_stdin);
        kill(_pid, SIGTERM);
        waitpid(_pid, nullptr, 0);
        // Makes a later call, such as the destructor's after an explicit stop(), do nothing.
        _pid = -1;
    }
}

nlohmann::json FakeServer::request(const std::string& path, const std::string* body) const {
    CURL* curl = curl_easy_init();
    std::string reply;
    const std::string url = "http://" + host() + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &keep);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // POSTFIELDS turns the GET into a POST; libcurl does not copy the text, so `body` must outlive
    // the transfer.
    if (body != nullptr) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    }
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK) {
        return nlohmann::json();
    }
    return nlohmann::json::parse(reply, nullptr, false);
}

}  // namespace orvanta::test
