// The sender: one thread that posts queued envelopes with libcurl.
#include <cstdio>
#include <system_error>

#include <curl/curl.h>

#include "core/detail/crash_internal.hpp"

namespace qv::core::crash::detail {

namespace fs = std::filesystem;

namespace {

// libcurl treats a return value smaller than the bytes offered as a write error, so the full count
// is reported.
std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// Returns the HTTP status, or 0 when no answer came.
long post(CURL* curl, const std::string& url, const std::string& auth, const std::string& host,
          const std::string& body) {
    if (!curl) return 0;
    curl_easy_reset(curl);
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
    headers = curl_slist_append(headers, auth.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the data, so body must outlive curl_easy_perform;
    // the size is given separately rather than measured as a C string.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "quorvane-native/" QUORVANE_VERSION);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    const std::string& h = host;
    if (h == "127.0.0.1" || h == "localhost" || h == "[::1]")
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");  // loopback never goes through a proxy
    long status = 0;
    CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    else
        std::fprintf(stderr, "[crash-report] delivery failed: %s\n", curl_easy_strerror(rc));
    curl_slist_free_all(headers);
    return status;
}

std::mutex g_mutex;
std::shared_ptr<Client> g_client;

}  // namespace

// The thread starts last because run() reads url_ and auth_ without taking the lock.
Client::Client(Dsn dsn, Options opts) : dsn_(std::move(dsn)), opts_(std::move(opts)) {
    url_ = dsn_.envelope_url();
    auth_ = "X-Sentry-Auth: " + dsn_.auth_header();
    thread_ = std::jthread([this] { run(); });
}

Client::~Client() { stop(std::chrono::milliseconds(0)); }

void Client::enqueue(Job job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        queue_.push_back(std::move(job));
        ++pending_;
    }
    cv_.notify_all();
}

bool Client::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // pending_ counts the queued jobs and the one being posted, so an empty queue alone does not
    // end the wait.
    return idle_cv_.wait_for(lock, timeout, [&] { return pending_ == 0; });
}

// Dropped jobs leave their crash files on disk for the next start. The join still waits for a post
// in progress, which may outlast timeout and is limited by the 30000 ms set in post. A second
// call, such as the destructor's, finds no thread to join.
void Client::stop(std::chrono::milliseconds timeout) {
    flush(timeout);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Client::run() {
    CURL* curl = curl_easy_init();
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) break;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // Posted without holding the lock, so enqueue does not wait for the network.
        long status = post(curl, url_, auth_, dsn_.host, job.body);
        // Statuses 200 and 404 remove the file; 429, 503 and 0 (no answer) keep it for a later
        // start.
        if (!job.delete_on_delivery.empty() && status >= 200 && status < 500 && status != 429) {
            // Accepted, or refused for good: either way it will never be sent again.
            std::error_code ec;
            fs::remove(job.delete_on_delivery, ec);
        }
        {
            std::lock_guard lock(mutex_);
            --pending_;
        }
        idle_cv_.notify_all();
    }
    if (curl) curl_easy_cleanup(curl);
    std::lock_guard lock(mutex_);
    // stop() clears the queue without lowering pending_: with three jobs counted and one posted,
    // two would remain and a waiting flush would run to its time-out.
    pending_ = 0;
    idle_cv_.notify_all();
}

// The returned copy keeps the Client alive for its caller even after take_client has emptied
// g_client.
std::shared_ptr<Client> client() {
    std::lock_guard lock(g_mutex);
    return g_client;
}

void set_client(std::shared_ptr<Client> c) {
    std::lock_guard lock(g_mutex);
    g_client = std::move(c);
}

std::shared_ptr<Client> take_client() {
    std::lock_guard lock(g_mutex);
    std::shared_ptr<Client> c = std::move(g_client);
    g_client.reset();
    return c;
}

}  // namespace qv::core::crash::detail
