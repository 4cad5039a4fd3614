// ssdp_device: a UPnP device for the tests and the lab. It announces itself over SSDP
// (gssdp) and serves its description over HTTP (libsoup) on its own address, until
// SIGTERM.
//     ssdp_device INTERFACE IP MODE TYPE MANUFACTURER MODEL FRIENDLY_NAME
// MODE: normal; big (a description past any sane size); slow (a description that never
// comes); offlan (a location on another address than its own).
#include <glib-unix.h>
#include <libgssdp/gssdp.h>
#include <libsoup/soup.h>

#include <cstdio>
#include <string>

namespace {

// The fields follow the order of the command line, because main fills them by position. The one
// instance lives in main, and the HTTP handler reads it through its user data pointer.
struct Device {
    std::string mode, type, manufacturer, model, friendly;
};

std::string xml_escaped(const std::string &text) {
    // The length -1 means the text ends at its NUL. GLib allocates the result, so it is copied
    // into a string and freed here.
    char *escaped = g_markup_escape_text(text.c_str(), -1);
    std::string out = escaped;
    g_free(escaped);
    return out;
}

std::string description(const Device &d) {
    std::string doc =
        "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
        "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
        "<deviceType>" +
        xml_escaped(d.type) +
        "</deviceType>"
        "<friendlyName>" +
        xml_escaped(d.friendly) +
        "</friendlyName>"
        "<manufacturer>" +
        xml_escaped(d.manufacturer) +
        "</manufacturer>"
        "<modelName>" +
        xml_escaped(d.model) +
        "</modelName>"
        "<modelNumber>1</modelNumber><UDN>uuid:kiv-test</UDN>";
    // 200 * 1024 gives 204800 spaces inside one element: the document stays well-formed and only
    // its size is out of the ordinary.
    if (d.mode == "big") doc += "<serviceList>" + std::string(200 * 1024, ' ') + "</serviceList>";
    return doc + "</device></root>\n";
}

void serve(SoupServer *, SoupServerMessage *message, const char *, GHashTable *, gpointer data) {
    const Device &d = *static_cast<const Device *>(data);
    if (d.mode == "slow") {
        // Without the pause libsoup would send a reply as soon as the handler returns. Nothing
        // resumes the message, so the client waits until its own time limit.
        soup_server_message_pause(message);  // never answered
        return;
    }
    const std::string body = description(d);
    soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
    // The body is a local string that is gone after the return, hence SOUP_MEMORY_COPY.
    soup_server_message_set_response(message, "text/xml", SOUP_MEMORY_COPY, body.data(), body.size());
}

gboolean quit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop *>(loop));
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: ssdp_device INTERFACE IP MODE TYPE MANUFACTURER MODEL FRIENDLY_NAME\n");
        return 2;
    }
    Device d{argv[3], argv[4], argv[5], argv[6], argv[7]};
    GError *error = nullptr;
    SoupServer *server = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server, "/description.xml", serve, &d, nullptr);
    GInetAddress *address = g_inet_address_new_from_string(argv[2]);
    // Port 0 lets the kernel choose a free port, which is read back from the server's URIs below.
    GSocketAddress *socket_address = g_inet_socket_address_new(address, 0);
    if (!soup_server_listen(server, socket_address, static_cast<SoupServerListenOptions>(0), &error)) {
        std::fprintf(stderr, "ssdp_device: cannot listen: %s\n", error->message);
        return 1;
    }
    // The list and its URIs belong to the caller; the port is taken from the first before all are
    // freed.
    GSList *uris = soup_server_get_uris(server);
    const int port = g_uri_get_port(static_cast<GUri *>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    // Only the announced location changes: the server still listens on the address given as IP.
    const std::string host = d.mode == "offlan" ? "192.0.2.1" : argv[2];  // TEST-NET-1: never to be fetched
    const std::string location = "http://" + host + ":" + std::to_string(port) + "/description.xml";

    GSSDPClient *client = gssdp_client_new_full(argv[1], nullptr, 0, GSSDP_UDA_VERSION_1_0, &error);
    if (client == nullptr) {
        std::fprintf(stderr, "ssdp_device: no SSDP client: %s\n", error->message);
        return 1;
    }
    GSSDPResourceGroup *group = gssdp_resource_group_new(client);
    gssdp_resource_group_set_message_delay(group, 20);
    gssdp_resource_group_add_resource_simple(group, "upnp:rootdevice", "uuid:kiv-test::upnp:rootdevice",
                                             location.c_str());
    // Announcing begins here, after the server listens, so that the location can be fetched as
    // soon as it is heard.
    gssdp_resource_group_set_available(group, TRUE);
    std::printf("announcing %s\n", location.c_str());
    // Into a file or pipe stdout is buffered, and without the flush the line would stay unseen
    // while the loop runs.
    std::fflush(stdout);

    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    // GLib calls quit from the main loop and not inside the signal handler, so it may call
    // ordinary GLib functions.
    g_unix_signal_add(SIGTERM, quit, loop);
    g_unix_signal_add(SIGINT, quit, loop);
    g_main_loop_run(loop);
    gssdp_resource_group_set_available(group, FALSE);
    g_object_unref(group);
    g_object_unref(client);
    g_object_unref(server);
    g_main_loop_unref(loop);
    return 0;
}
