/* Stands in for the desktop's keyring prompter (gcr-prompter) on a private session bus: it takes
 * every prompt that GNOME Keyring opens (to unlock a keyring, to choose a password for a new one)
 * and never answers it, as a desktop where nobody is at the screen. It prints one line once it
 * owns its bus name and ends with the bus. */
#include <gio/gio.h>
#include <stdio.h>

static const gchar introspection[] =
    "<node><interface name='org.gnome.keyring.internal.Prompter'>"
    "<method name='BeginPrompting'><arg type='o' direction='in'/></method>"
    "<method name='PerformPrompt'><arg type='o' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='s' direction='in'/></method>"
    "<method name='StopPrompting'><arg type='o' direction='in'/></method>"
    "</interface></node>";

/* Every call is accepted; the answer the keyring then waits for (PromptReady) never comes. */
static void on_call(GDBusConnection *bus, const gchar *sender, const gchar *path, const gchar *interface,
                    const gchar *method, GVariant *parameters, GDBusMethodInvocation *invocation,
                    gpointer data) {
    (void)bus, (void)sender, (void)path, (void)interface, (void)method, (void)parameters, (void)data;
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
    (void)bus, (void)data;
    fprintf(stderr, "silent_prompter: cannot own %s\n", name);
    exit(1);
}

int main(void) {
    GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(introspection, NULL);
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.gnome.keyring.SystemPrompter", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus,
                   on_name, on_lost, info, NULL);
    g_main_loop_run(g_main_loop_new(NULL, FALSE));
    return 0;
}
