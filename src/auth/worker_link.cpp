/*
 * Connects the sign-in code to the worker through two replaceable hooks kept in one mutex-guarded
 * global. Installers swap hooks under the mutex; the linked_ calls copy the link, then await the
 * hook, or succeed at once if it is empty.
 */
#include "auth/worker_link.h"

#include <mutex>

namespace pylo {

namespace {

std::mutex g_link_mutex;
WorkerLink g_link; // guarded by g_link_mutex

WorkerLink current_link() {
    // The mutex is released on return, before a hook is awaited, so a slow hook never blocks an
    // installer.
    std::lock_guard lock(g_link_mutex);
    return g_link;
}

} // namespace

void install_worker_link(WorkerLink link) {
    std::lock_guard lock(g_link_mutex);
    g_link = std::move(link);
}

void install_refresh_renderer_status_link(
    std::function<boost::asio::awaitable<Status>(AppHandle&, const std::string& access_token)> hook) {
    std::lock_guard lock(g_link_mutex);
    g_link.refresh_renderer_status = std::move(hook);
}

void install_disconnect_worker_link(std::function<boost::asio::awaitable<Status>(AppHandle&)> hook) {
    std::lock_guard lock(g_link_mutex);
    g_link.disconnect_worker = std::move(hook);
}

boost::asio::awaitable<Status> linked_disconnect_worker(AppHandle& app) {
    // A copy, so that the hook stays alive while it runs even if the link is replaced.
    WorkerLink link = current_link();
    if (!link.disconnect_worker) co_return ok();
    co_return co_await link.disconnect_worker(app);
}

boost::asio::awaitable<Status> linked_refresh_renderer_status(AppHandle& app,
                                                              const std::string& access_token) {
    // The copied link keeps the hook alive here too. access_token is only a reference, so the
    // caller's string must last until this finishes.
    WorkerLink link = current_link();
    if (!link.refresh_renderer_status) co_return ok();
    co_return co_await link.refresh_renderer_status(app, access_token);
}

} // namespace pylo
