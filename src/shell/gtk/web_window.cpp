#include "shell/gtk/web_window.h"

#include "shell/core/context_menu.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace pylo::shell {

namespace {

class PageWindow final : public WebWindow {
  public:
    static std::unique_ptr<PageWindow> create(const WindowSettings& settings, WebAssetTable assets,
                                              std::string content_security_policy, std::string user_style_sheet,
                                              WebWindowHandlers handlers);
    ~PageWindow() override;

    void present() override;
    Status show() override;
    Status focus() override;
    Status hide() override;
    bool visible() const override;
    bool has_page() const override { return view_ != nullptr; }
    void release_page() override;
    void show_notice(const WindowNotice& notice) override;
    void hide_notice() override;
    void dispatch_event(std::string_view name, std::string payload_json) override;
    void run_page_function(const std::string& body, std::function<void(bool ok, std::string text)> done) override;
    GtkWidget* widget() const override { return window_; }

  private:
    PageWindow() = default;
    void make_page();
    struct Impl;
    friend struct Impl;
    GtkWidget* window_ = nullptr;
    GtkWidget* box_ = nullptr;    // the window's one child: the notice above the view
    GtkWidget* notice_ = nullptr; // none while no notice is shown
    WebKitWebView* view_ = nullptr;
    std::unique_ptr<Impl> impl_;
};

struct PageWindow::Impl {
    PageWindow* owner = nullptr;
    WebAssetTable assets;
    std::string csp;
    WebWindowHandlers handlers;
    std::string user_style_sheet;
    // The page's own web context and content, made with each page and ended with it: a context
    // of its own is what ends the page's network process with the page.
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* content = nullptr;
    // Where the next page opens: the last page's address, or the start page.
    std::string next_uri;
    bool destroyed = false;
    // Counts the pages made, so that a reply owed to an ended page is never answered in the next
    // one; `life` ends with this object, so that a reply answered after it only goes.
    std::uint64_t page_number = 0;
    std::shared_ptr<int> life = std::make_shared<int>(0);

    // Ends the page's view, content and context, in that order; the window stays.
    void end_page() {
        WebKitWebView* view = owner->view_;
        owner->view_ = nullptr;
        if (view) {
            g_signal_handlers_disconnect_by_data(view, this);
            gtk_widget_destroy(GTK_WIDGET(view));
        }
        if (content) {
            g_signal_handlers_disconnect_by_data(content, this);
            g_object_unref(content);
            content = nullptr;
        }
        if (context) {
            g_object_unref(context);
            context = nullptr;
        }
    }

    // ---- our scheme ---------------------------------------------------------------------------

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::optional<std::string> path = asset_path_from_uri(webkit_uri_scheme_request_get_uri(request));
        const WebAsset* asset = path ? find_web_asset(self->assets, *path) : nullptr;
        if (!asset) {
            GError* error =
                g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not part of the web user interface");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        // The table's bytes live as long as the program, so the stream borrows them.
        GInputStream* stream = g_memory_input_stream_new_from_data(
            asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        std::string mime(mime_type_for(asset->path));
        webkit_uri_scheme_response_set_content_type(response, mime.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", self->csp.c_str());
        soup_message_headers_append(headers, "Content-Type", mime.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }

    // ---- navigation and windows ---------------------------------------------------------------

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) {
        switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri && is_app_uri(uri))
                webkit_policy_decision_use(decision);
            else
                webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        default:
            return FALSE;
        }
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
        webkit_permission_request_deny(request);
        return TRUE;
    }

    // The web process ended. The view is ended from the event loop, not inside WebKit's signal;
    // a page made or released meanwhile leaves nothing to do.
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer data) {
        auto* self = static_cast<Impl*>(data);
        PageEnd why = PageEnd::Crashed;
        if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) why = PageEnd::ExceededMemoryLimit;
        else if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) why = PageEnd::TerminatedByApi;
        later(self, [page = self->page_number, why](Impl& impl) {
            if (impl.page_number != page || !impl.owner->view_) return;
            impl.owner->release_page();
            if (impl.handlers.on_page_ended) impl.handlers.on_page_ended(why);
        });
    }

    // The address the page is on, kept as it changes: a view whose web process ended no longer
    // tells the section it was on.
    static void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const char* uri = webkit_web_view_get_uri(view);
        if (uri && is_app_uri(uri)) self->next_uri = uri;
    }

    // Runs `fn` from the event loop while this object lives.
    static void later(Impl* self, std::function<void(Impl&)> fn) {
        struct Later {
            Impl* self;
            std::weak_ptr<int> life;
            std::function<void(Impl&)> fn;
        };
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                auto* l = static_cast<Later*>(data);
                if (!l->life.expired()) l->fn(*l->self);
                return G_SOURCE_REMOVE;
            },
            new Later{self, self->life, std::move(fn)}, +[](gpointer data) { delete static_cast<Later*>(data); });
    }

    static constexpr int kTryAgain = 1;
    static constexpr int kQuit = 2;

    static void on_notice_response(GtkInfoBar*, int response, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // The bar is not ended inside its own signal: hidden now, ended with the next notice or
        // hide_notice() from the event loop.
        if (self->owner->notice_) gtk_widget_hide(self->owner->notice_);
        if (response != kTryAgain && response != kQuit) return;
        const NoticeAction action = response == kTryAgain ? NoticeAction::TryAgain : NoticeAction::Quit;
        later(self, [action, bar = self->owner->notice_](Impl& impl) {
            if (impl.owner->notice_ == bar) impl.owner->hide_notice();
            if (impl.handlers.on_notice_action) impl.handlers.on_notice_action(action);
        });
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (event == WEBKIT_LOAD_COMMITTED && self->handlers.on_committed) self->handlers.on_committed();
    }

    // ---- the context menu ---------------------------------------------------------------------

    static ContextAction context_action_of(WebKitContextMenuItem* item) {
        switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
            return ContextAction::Cut;
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
            return ContextAction::Copy;
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
            return ContextAction::Paste;
        default:
            return ContextAction::Other;
        }
    }

    // Only the editing actions stay; with none left no menu opens.
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                    WebKitHitTestResult* hit, gpointer) {
        ContextTarget target{
            .editable = webkit_hit_test_result_context_is_editable(hit) != FALSE,
            .selection = webkit_hit_test_result_context_is_selection(hit) != FALSE,
        };
        std::vector<WebKitContextMenuItem*> drop;
        for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
            auto* item = static_cast<WebKitContextMenuItem*>(l->data);
            if (!keep_context_action(context_action_of(item), target)) drop.push_back(item);
        }
        for (WebKitContextMenuItem* item : drop)
            webkit_context_menu_remove(menu, item);
        return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
    }

    // ---- the command bridge -------------------------------------------------------------------

    // WebKit makes the value of a page message in a script context it shares among the messages
    // and the page calls, lets go of once it has gone unused for 10 s, and makes anew at its next
    // use; it takes a reply's value as one of the context it uses at that moment. A reply made in
    // the message's context after WebKit let go of it (an answer that waited at the keyring's
    // prompt) mixes two script engines' values, and the process crashed later on. So an answer
    // given soon after its message uses the message's context, which WebKit cannot have let go
    // of yet; a later one first asks the page for nothing, and makes the reply in the context
    // WebKit hands that answer in, its current one.
    static constexpr auto kMessageContextHeld = std::chrono::seconds(5);

    // One message's reply, answered exactly once, on the GTK thread. Every copy of the answer
    // shares it; one that is never answered is let go on the GTK thread, where WebKit answers it
    // with undefined in its own context.
    struct PendingReply {
        Impl* self = nullptr;
        std::weak_ptr<int> life; // self's
        std::uint64_t page = 0;  // the page the message came from
        WebKitScriptMessageReply* reply = nullptr;
        JSCContext* context = nullptr; // the message's
        std::chrono::steady_clock::time_point received;

        PendingReply(Impl* owner, WebKitScriptMessageReply* r, JSCContext* c)
            : self(owner), life(owner->life), page(owner->page_number), reply(r), context(c),
              received(std::chrono::steady_clock::now()) {}
        PendingReply(const PendingReply&) = delete;
        PendingReply& operator=(const PendingReply&) = delete;
        ~PendingReply() {
            if (!reply) return;
            auto* left = new std::pair<WebKitScriptMessageReply*, JSCContext*>(reply, context);
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                +[](gpointer data) -> gboolean {
                    std::unique_ptr<std::pair<WebKitScriptMessageReply*, JSCContext*>> refs(
                        static_cast<std::pair<WebKitScriptMessageReply*, JSCContext*>*>(data));
                    webkit_script_message_reply_unref(refs->first);
                    g_object_unref(refs->second);
                    return G_SOURCE_REMOVE;
                },
                left, nullptr);
        }
    };

    static void return_text(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }

    struct LateReply {
        WebKitScriptMessageReply* reply;
        std::string text;
    };

    static void on_current_context(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<LateReply> late(static_cast<LateReply*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
            return_text(late->reply, jsc_value_get_context(value), late->text);
            g_object_unref(value);
        } else if (error) {
            // No page to answer: WebKit answers undefined as the reply goes.
            g_error_free(error);
        }
        webkit_script_message_reply_unref(late->reply);
    }

    // The view of the page that sent the message, while that page lives.
    static WebKitWebView* asking_view(const PendingReply& pending) {
        if (pending.life.expired() || pending.self->page_number != pending.page) return nullptr;
        return pending.self->owner->view_;
    }

    static void answer_once(PendingReply& pending, std::string envelope) {
        if (!pending.reply) return;
        WebKitScriptMessageReply* reply = std::exchange(pending.reply, nullptr);
        JSCContext* context = std::exchange(pending.context, nullptr);
        if (!asking_view(pending)) {
            // Released, or its web process ended: nothing is there to answer.
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
            return;
        }
        if (std::chrono::steady_clock::now() - pending.received < kMessageContextHeld) {
            return_text(reply, context, envelope);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
            return;
        }
        g_object_unref(context);
        WebKitWebView* view = asking_view(pending);
        if (!view) {
            // The page that asked has ended (or the window has): the reply only goes.
            webkit_script_message_reply_unref(reply);
            return;
        }
        webkit_web_view_call_async_javascript_function(view, "return null;", -1, nullptr, nullptr, nullptr,
                                                       nullptr, &Impl::on_current_context,
                                                       new LateReply{reply, std::move(envelope)});
    }

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const char* page = self->owner->view_ ? webkit_web_view_get_uri(self->owner->view_) : nullptr;
        if (!page || !is_app_uri(page)) {
            webkit_script_message_reply_return_error_message(
                reply, "the command bridge serves only Pylo's own pages");
            return TRUE;
        }
        std::string message;
        if (jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            message = text ? text : "";
            g_free(text);
        }
        auto pending = std::make_shared<PendingReply>(self, webkit_script_message_reply_ref(reply),
                                                      JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
        auto answer = [pending](std::string envelope) { answer_once(*pending, std::move(envelope)); };
        if (self->handlers.on_message) {
            self->handlers.on_message(std::move(message), std::move(answer));
        } else {
            answer("{\"ok\":false,\"error\":\"the command bridge is not ready\"}");
        }
        return TRUE;
    }

    // ---- the window ---------------------------------------------------------------------------

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        bool cancel = self->handlers.on_close_request ? self->handlers.on_close_request() : false;
        return cancel ? TRUE : FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->destroyed = true;
        self->owner->window_ = nullptr;
        self->owner->box_ = nullptr;
        self->owner->notice_ = nullptr;
        self->end_page();
        if (self->handlers.on_destroyed) self->handlers.on_destroyed();
    }
};

std::unique_ptr<PageWindow> PageWindow::create(const WindowSettings& settings, WebAssetTable assets,
                                             std::string content_security_policy, std::string user_style_sheet,
                                             WebWindowHandlers handlers) {
    std::unique_ptr<PageWindow> w(new PageWindow());
    w->impl_ = std::make_unique<Impl>();
    Impl* impl = w->impl_.get();
    impl->owner = w.get();
    impl->assets = assets;
    impl->csp = std::move(content_security_policy);
    impl->user_style_sheet = std::move(user_style_sheet);
    impl->handlers = std::move(handlers);
    impl->next_uri = std::string(kAppStartUri);

    w->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(w->window_);
    gtk_window_set_title(window, settings.title.c_str());
    gtk_window_set_default_size(window, settings.width, settings.height);
    GdkGeometry hints{};
    hints.min_width = settings.min_width;
    hints.min_height = settings.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    // The window's own background is the page's, for the frames before the view draws.
    const PageBackground bg;
    char css[96];
    std::snprintf(css, sizeof css, "window { background-color: rgb(%d, %d, %d); }",
                  static_cast<int>(bg.red * 255 + 0.5), static_cast<int>(bg.green * 255 + 0.5),
                  static_cast<int>(bg.blue * 255 + 0.5));
    GtkCssProvider* provider = gtk_css_provider_new();
    if (gtk_css_provider_load_from_data(provider, css, -1, nullptr))
        gtk_style_context_add_provider(gtk_widget_get_style_context(w->window_), GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
    g_signal_connect(w->window_, "delete-event", G_CALLBACK(&Impl::on_delete), impl);
    g_signal_connect(w->window_, "destroy", G_CALLBACK(&Impl::on_destroy), impl);
    w->box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(w->window_), w->box_);
    gtk_widget_show(w->box_);

    w->make_page();
    return w;
}

void PageWindow::make_page() {
    Impl* impl = impl_.get();
    if (!window_ || view_) return;
    ++impl->page_number;
    impl->context = webkit_web_context_new_ephemeral();
    std::string scheme(kAppScheme);
    webkit_web_context_register_uri_scheme(impl->context, scheme.c_str(), &Impl::on_scheme_request, impl,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    impl->content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(impl->content, "pylo", nullptr);
    if (!impl->user_style_sheet.empty()) {
        WebKitUserStyleSheet* sheet =
            webkit_user_style_sheet_new(impl->user_style_sheet.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_STYLE_LEVEL_AUTHOR, nullptr, nullptr);
        webkit_user_content_manager_add_style_sheet(impl->content, sheet);
        webkit_user_style_sheet_unref(sheet);
    }
    g_signal_connect(impl->content, "script-message-with-reply-received::pylo",
                     G_CALLBACK(&Impl::on_script_message), impl);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->context,
                                         "user-content-manager", impl->content, nullptr));
    const PageBackground bg;
    const GdkRGBA background{bg.red, bg.green, bg.blue, 1.0};
    webkit_web_view_set_background_color(view_, &background);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), impl);
    g_signal_connect(view_, "create", G_CALLBACK(&Impl::on_create), impl);
    g_signal_connect(view_, "permission-request", G_CALLBACK(&Impl::on_permission_request), impl);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&Impl::on_load_changed), impl);
    g_signal_connect(view_, "context-menu", G_CALLBACK(&Impl::on_context_menu), impl);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), impl);
    g_signal_connect(view_, "notify::uri", G_CALLBACK(&Impl::on_uri_changed), impl);
    gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_widget_show(GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, impl->next_uri.c_str());
}

void PageWindow::release_page() {
    if (!view_) return;
    const char* uri = webkit_web_view_get_uri(view_);
    if (uri && is_app_uri(uri)) impl_->next_uri = uri;
    impl_->end_page();
}

void PageWindow::show_notice(const WindowNotice& notice) {
    if (!window_) return;
    hide_notice();
    notice_ = gtk_info_bar_new();
    GtkInfoBar* bar = GTK_INFO_BAR(notice_);
    // Shown only when a notice is: the window's show_all leaves it as it is.
    gtk_widget_set_no_show_all(notice_, TRUE);
    gtk_info_bar_set_message_type(bar, notice.offer_try_again_and_quit ? GTK_MESSAGE_ERROR : GTK_MESSAGE_WARNING);
    GtkWidget* label = gtk_label_new(notice.text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(bar)), label);
    gtk_widget_show(label);
    if (notice.offer_try_again_and_quit) {
        gtk_info_bar_add_button(bar, "Try again", Impl::kTryAgain);
        gtk_info_bar_add_button(bar, "Quit", Impl::kQuit);
    } else {
        gtk_info_bar_set_show_close_button(bar, TRUE);
    }
    g_signal_connect(notice_, "response", G_CALLBACK(&Impl::on_notice_response), impl_.get());
    gtk_box_pack_start(GTK_BOX(box_), notice_, FALSE, FALSE, 0);
    gtk_widget_show(notice_);
}

void PageWindow::hide_notice() {
    if (!notice_) return;
    GtkWidget* notice = std::exchange(notice_, nullptr);
    g_signal_handlers_disconnect_by_data(notice, impl_.get());
    gtk_widget_destroy(notice);
}

void PageWindow::present() {
    if (!window_) return;
    make_page();
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

bool PageWindow::visible() const {
    return window_ && gtk_widget_get_visible(window_);
}

PageWindow::~PageWindow() {
    if (impl_) impl_->end_page();
    if (window_) gtk_widget_destroy(window_);
}

Status PageWindow::show() {
    if (!window_) return AppError::shell("the main window is gone");
    make_page();
    gtk_widget_show(window_);
    return ok();
}

Status PageWindow::focus() {
    if (!window_) return AppError::shell("the main window is gone");
    gtk_window_present(GTK_WINDOW(window_));
    return ok();
}

Status PageWindow::hide() {
    if (!window_) return AppError::shell("the main window is gone");
    gtk_widget_hide(window_);
    return ok();
}

void PageWindow::dispatch_event(std::string_view name, std::string payload_json) {
    if (!view_) return;
    static constexpr const char* kBody =
        "if (typeof window.__pyloDispatch === 'function') window.__pyloDispatch(name, payload);";
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    std::string event(name);
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
    // WebKit only borrows the arguments: a floating variant handed over is never freed, and with
    // it the whole snapshot text of every event.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
    webkit_web_view_call_async_javascript_function(view_, kBody, -1, arguments, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
    g_variant_unref(arguments);
}

void PageWindow::run_page_function(const std::string& body,
                                  std::function<void(bool ok, std::string text)> done) {
    if (!view_) {
        done(false, "the main window is gone");
        return;
    }
    auto* callback = new std::function<void(bool, std::string)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(bool, std::string)>> cb(
                static_cast<std::function<void(bool, std::string)>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                                    result, &error);
            if (!value) {
                std::string text = error ? error->message : "unknown error";
                if (error) g_error_free(error);
                (*cb)(false, text);
                return;
            }
            char* json = jsc_value_to_json(value, 0);
            std::string text = json ? json : "null";
            g_free(json);
            g_object_unref(value);
            (*cb)(true, text);
        },
        callback);
}

} // namespace

} // namespace pylo::shell

// The module's entry point (see web_window.h).
extern "C" __attribute__((visibility("default"))) pylo::shell::WebWindow*
pylo_make_web_window(const pylo::shell::WindowSettings& settings, pylo::shell::WebAssetTable assets,
                     std::string content_security_policy, std::string user_style_sheet,
                     pylo::shell::WebWindowHandlers handlers) {
    return pylo::shell::PageWindow::create(settings, assets, std::move(content_security_policy),
                                           std::move(user_style_sheet), std::move(handlers))
        .release();
}
