// The program's spine: start-up in a fixed order, the event loop, and the
// exit step.
//
//  1. crash reporting (a malformed endpoint setting stops the program);
//  2. the shell's plug-ins, single instance first: a second start hands its
//     arguments to the running instance and ends here;
//  3. the shared state (core::AppState);
//  4. the hooks: setup (menu), menu clicks, command dispatch;
//  5. the application context, built on a thread with an 8 MiB stack;
//  6. the window and web view;
//  7. the event loop; when it ends, the exit step, then the window state.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/app_state.hpp"
#include "core/commands.hpp"
#include "core/crash_report.hpp"
#include "app/setup_app.hpp"
#include "menu/gtk_menu.hpp"
#include "menu/menu_facility.hpp"
#include "platform/folders.hpp"
#include "shell/context.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"

namespace qv::app {

// The commands of the modules built into this program (next to main).
void add_module_commands(core::CommandTable& table);

namespace {

constexpr std::size_t kContextStack = 8u * 1024u * 1024u;

// Builds the application context on a thread of its own with an 8 MiB stack
// and waits for it.
shell::ApplicationContext build_context_on_big_stack() {
    struct Job {
        std::optional<shell::ApplicationContext> context;
        bool failed = false;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_t thread{};
    const bool created = pthread_attr_setstacksize(&attr, kContextStack) == 0 &&
                         pthread_create(
                             &thread, &attr,
                             [](void* p) -> void* {
                                 auto* j = static_cast<Job*>(p);
                                 try {
                                     j->context = shell::make_application_context();
                                 } catch (...) {
                                     j->failed = true;
                                 }
                                 return nullptr;
                             },
                             &job) == 0;
    pthread_attr_destroy(&attr);
    if (!created) core::crash::panic("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    if (job.failed || !job.context) {
        std::fprintf(stderr, "[app] the generated context panicked during creation\n");
        std::fflush(stderr);
        std::_Exit(101);
    }
    return std::move(*job.context);
}

shell::SecondStart this_start(int argc, char** argv) {
    shell::SecondStart s;
    for (int i = 0; i < argc; ++i) s.argv.emplace_back(argv[i]);
    if (char* cwd = ::getcwd(nullptr, 0)) {
        s.cwd = cwd;
        std::free(cwd);
    }
    return s;
}

bool automation_requested() {
    const char* v = std::getenv("QUORVANE_AUTOMATION");
    return v && std::string(v) == "1";
}

const char* editing_command_name(menu::StandardKind kind) {
    switch (kind) {
    case menu::StandardKind::undo:
        return WEBKIT_EDITING_COMMAND_UNDO;
    case menu::StandardKind::redo:
        return WEBKIT_EDITING_COMMAND_REDO;
    case menu::StandardKind::cut:
        return WEBKIT_EDITING_COMMAND_CUT;
    case menu::StandardKind::copy:
        return WEBKIT_EDITING_COMMAND_COPY;
    case menu::StandardKind::paste:
        return WEBKIT_EDITING_COMMAND_PASTE;
    case menu::StandardKind::select_all:
        return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    case menu::StandardKind::separator:
        break;
    }
    return nullptr;
}

}  // namespace

int run(int argc, char** argv) {
    // 0. The web engine's environment, while this is the only thread.
    shell::set_web_engine_environment();

    // 1. Crash reporting, for the whole run.
    if (auto r = core::crash::init_from_build_settings(); !r) core::crash::panic(r.error());

    // 2. Single instance comes before anything else of the shell.
    const shell::PackageInfo package = shell::package_info();
    std::unique_ptr<shell::SingleInstance> instance;
    if (auto path = shell::instance_socket_path(package.identifier); !path) {
        std::fprintf(stderr, "[shell] single instance off: %s\n", path.error().c_str());
    } else {
        auto role = shell::SingleInstance::acquire(*path, this_start(argc, argv), instance);
        if (!role) {
            std::fprintf(stderr, "[shell] single instance off: %s\n", role.error().c_str());
        } else if (*role == shell::SingleInstance::Role::handed_over) {
            core::crash::shutdown();
            return 0;
        }
    }

    // 3. The shared state, for the program's lifetime.
    core::AppState state;

    // 4. The commands (the hooks are attached once the window exists).
    core::CommandTable table;
    core::add_commands(table);
    add_module_commands(table);

    // 5. The application context.
    shell::ApplicationContext context = build_context_on_big_stack();

    // 6. The application: window, web view, plug-ins.
    if (!gtk_init_check(&argc, &argv)) core::crash::panic("building the application failed: cannot open the display");
    const bool automation = automation_requested();
    shell::ShellConfig config;
    config.context = std::move(context);
    const std::string& id = config.context.package.identifier;
    // The page's temporary folder is ours alone, not the shared one.
    auto temp = platform::private_temp_dir();
    if (!temp) core::crash::panic("building the application failed: " + temp.error());
    config.folders = {
        platform::home_dir(),       platform::config_home(), platform::app_config_dir(id), platform::data_home(),
        platform::app_data_dir(id), platform::cache_home(),  platform::app_cache_dir(id),  *temp};
    config.window_state_file = platform::app_config_dir(id) / ".window-state.json";
    config.webkit_data_dir = platform::app_data_dir(id) / "webkit";
    config.webkit_cache_dir = platform::app_cache_dir(id) / "webkit";
    config.automation = automation;
    config.test_hooks = automation;
    config.devtools = shell::devtools_build();

    auto pool = std::make_unique<core::TaskPool>(4);
    config.run_blocking = [p = pool.get()](std::function<void()> job) { p->submit(std::move(job)); };
    auto created = shell::Shell::create(std::move(config));
    if (!created) core::crash::panic("building the application failed: " + created.error());
    std::unique_ptr<shell::Shell> shell = std::move(*created);

    menu::GtkMenuFacility menu(*shell, GTK_WIDGET(shell->menu_container()), shell->window());
    menu::connect_menu_events(menu, *shell);
    // A recent file the user clicks is theirs to open, like a file picked in a dialog.
    menu.set_grant_handler(
        [scope = &shell->fs_scope()](const std::filesystem::path& path) { scope->grant_path(path); });
    menu.set_standard_handler([&shell](menu::StandardKind kind) {
        const char* command = editing_command_name(kind);
        if (command && shell->web_view()) webkit_web_view_execute_editing_command(shell->web_view(), command);
    });

    core::CommandContext command_context{state, *shell, *shell, &menu};
    command_context.check_page_path = [scope = &shell->fs_scope()](std::string_view op, std::string_view path) {
        return scope->check(op, path);
    };
    core::Dispatcher dispatcher(table, std::move(command_context), *pool);
    shell->set_command_handler(
        [&dispatcher](core::CommandCall call) { return dispatcher.dispatch_command(std::move(call)); });

    if (instance) {
        instance->attach([&shell](shell::SecondStart) {
            // The second start's arguments are not used otherwise.
            shell->present_main();
        });
    }

    // The set-up step runs once the loop is up.
    shell->post([&menu] {
        if (auto r = setup_app(menu); !r) core::crash::panic("Failed to setup app: " + r.error());
    });
    shell->load();

    // 7. The event loop, until the window is gone.
    shell->run();

    // The exit step blocks the loop's thread (bridge kill, flags, 200 ms).
    core::on_exit_step(state);
    if (auto r = shell->save_window_state(); !r) std::fprintf(stderr, "[shell] %s\n", r.error().c_str());

    // Let running tasks finish while the loop keeps serving what they post
    // (a task may wait for the loop); a task that does not end in time does
    // not hold the process.
    std::atomic<bool> drained{false};
    std::thread drain([&] {
        pool.reset();
        drained = true;
        g_main_context_wakeup(nullptr);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!drained && std::chrono::steady_clock::now() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    instance.reset();
    core::crash::shutdown();
    if (!drained) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    drain.join();
    return 0;
}

}  // namespace qv::app
