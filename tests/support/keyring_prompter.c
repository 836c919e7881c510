/* Stands in for the desktop's keyring prompter (gcr-prompter) on a private session bus: it takes
 * every prompt that GNOME Keyring opens (to unlock a keyring, to choose a password for a new one).
 * Built as silent_prompter, it never answers one, as a desktop where nobody is at the screen. Built
 * as refusing_prompter (REFUSE_PROMPTS), it is a person who closes every prompt: each is refused
 * after ORLENTA_TEST_PROMPT_REFUSE_MS milliseconds (default 2000) and noted first as one line in
 * $HOME/prompts.log, so that a test can count the prompts a person would have met. It prints one
 * line once it owns its bus name and ends with the bus. */
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>

static const gchar introspection[] =
    "<node><interface name='org.gnome.keyring.internal.Prompter'>"
    "<method name='BeginPrompting'><arg type='o' direction='in'/></method>"
    "<method name='PerformPrompt'><arg type='o' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='s' direction='in'/></method>"
    "<method name='StopPrompting'><arg type='o' direction='in'/></method>"
    "</interface></node>";

#ifdef REFUSE_PROMPTS
static const gchar *CALLBACK_INTERFACE = "org.gnome.keyring.internal.Prompter.Callback";
static guint refuse_ms = 2000;

/* The keyring's prompt object: where the answers go. */
typedef struct {
    GDBusConnection *bus;
    gchar *owner;
    gchar *path;
} Callback;

static Callback *callback_new(GDBusConnection *bus, const gchar *owner, const gchar *path) {
    Callback *c = g_new0(Callback, 1);
    c->bus = g_object_ref(bus);
    c->owner = g_strdup(owner);
    c->path = g_strdup(path);
    return c;
}

static void callback_free(gpointer data) {
    Callback *c = data;
    g_object_unref(c->bus);
    g_free(c->owner);
    g_free(c->path);
    g_free(c);
}

/* "" when ready for a prompt, "no" for a prompt refused. No secret exchange is offered: the
 * keyring only warns about that, and a refusal carries no password. */
static void send_ready(Callback *c, const gchar *reply) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_dbus_connection_call(c->bus, c->owner, c->path, CALLBACK_INTERFACE, "PromptReady",
                           g_variant_new("(sa{sv}s)", reply, &properties, ""), NULL, G_DBUS_CALL_FLAGS_NONE, -1,
                           NULL, NULL, NULL);
}

static gboolean refuse(gpointer data) {
    send_ready(data, "no");
    return G_SOURCE_REMOVE;
}

static void note_prompt(const gchar *type) {
    const gchar *home = g_getenv("HOME");
    if (!home) return;
    gchar *file = g_build_filename(home, "prompts.log", NULL);
    FILE *log = fopen(file, "a");
    if (log) {
        if (type) fprintf(log, "%s\n", type);
        fclose(log);
    }
    g_free(file);
}
#endif

static void on_call(GDBusConnection *bus, const gchar *sender, const gchar *path, const gchar *interface,
                    const gchar *method, GVariant *parameters, GDBusMethodInvocation *invocation,
                    gpointer data) {
    (void)path, (void)interface, (void)data;
    const gchar *callback = NULL;
#ifdef REFUSE_PROMPTS
    if (g_str_equal(method, "BeginPrompting")) {
        g_variant_get(parameters, "(&o)", &callback);
        g_dbus_method_invocation_return_value(invocation, NULL);
        Callback *c = callback_new(bus, sender, callback);
        send_ready(c, "");
        callback_free(c);
        return;
    }
    if (g_str_equal(method, "PerformPrompt")) {
        const gchar *type = NULL;
        g_variant_get(parameters, "(&o&sa{sv}&s)", &callback, &type, NULL, NULL);
        note_prompt(type);
        g_dbus_method_invocation_return_value(invocation, NULL);
        g_timeout_add_full(G_PRIORITY_DEFAULT, refuse_ms, refuse, callback_new(bus, sender, callback), callback_free);
        return;
    }
#else
    (void)bus, (void)sender, (void)parameters, (void)callback;
#endif
    /* Accepted; the answer the keyring then waits for (PromptReady) never comes. */
    g_dbus_method_invocation_return_value(invocation, NULL);
}

static const GDBusInterfaceVTable vtable = {on_call, NULL, NULL, {0}};

static void on_bus(GDBusConnection *bus, const gchar *name, gpointer data) {
    (void)name;
    GDBusNodeInfo *info = data;
    g_dbus_connection_register_object(bus, "/org/gnome/keyring/Prompter", info->interfaces[0], &vtable, NULL,
                                      NULL, NULL);
}

static void on_name(GDBusConnection *bus, const gchar *name, gpointer data) {
    (void)bus, (void)name, (void)data;
    puts("ready");
    fclose(stdout);
}

static void on_lost(GDBusConnection *bus, const gchar *name, gpointer data) {
    (void)data;
    /* The bus ending with the session is the usual end. */
    if (!bus || g_dbus_connection_is_closed(bus)) exit(0);
    fprintf(stderr, "%s: cannot own %s\n", g_get_prgname(), name);
    exit(1);
}

int main(int argc, char **argv) {
    (void)argc;
    g_set_prgname(argv[0]);
#ifdef REFUSE_PROMPTS
    /* The log is there from the start: a test reads it to tell this prompter is the one taking
     * the prompts. */
    note_prompt(NULL);
    const gchar *ms = g_getenv("ORLENTA_TEST_PROMPT_REFUSE_MS");
    if (ms && *ms) refuse_ms = (guint)strtoul(ms, NULL, 10);
#endif
    GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(introspection, NULL);
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.gnome.keyring.SystemPrompter", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus,
                   on_name, on_lost, info, NULL);
    g_main_loop_run(g_main_loop_new(NULL, FALSE));
    return 0;
}
