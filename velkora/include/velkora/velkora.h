/*
 * velkora.h: the server-access API.
 *
 * Plain C functions, exported by their undecorated names. Every call returns an
 * int: 0 is success, anything else an error code (see VELKORA_E_*). Apart from
 * the subscription requests, the ticket functions and the release functions,
 * every call ends with a reserved argument that must be 0.
 *
 * What the API returns, the API releases: velkora_free (a text or a block),
 * freeStringList (list, count), SERVER_freeInfo / DEV_freeInfo (handle, record,
 * 0), SCAN_freeScanJobList (listing, 0), freeVelkoraAttributes (a list copied
 * with duplicateVelkoraAttributes). Lists passed in are made by the caller.
 *
 * Callbacks run on the library's own threads.
 *
 * This library only ever talks to loopback (127.0.0.0/8); every other
 * destination is refused with VELKORA_E_ADDRESS_REFUSED and nothing is sent.
 * Settings (environment variables) are listed in docs/velkora.md.
 */
#ifndef VELKORA_VELKORA_H
#define VELKORA_VELKORA_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(VELKORA_BUILD)
#define VELKORA_API __attribute__((visibility("default")))
#else
#define VELKORA_API
#endif

#ifdef __cplusplus
extern "C"
{
#endif

/* ---- Result codes -------------------------------------------------------- */
/* Codes below -200 come from this library; codes from -1 to -99 come from the
 * server and are handed on unchanged (docs/velkora-protocol.md lists them). */
#define VELKORA_OK 0
#define VELKORA_E_FAIL (-1)              /* generic refusal by the server */
#define VELKORA_E_INVALID_ARG (-2)       /* a null or malformed argument */
#define VELKORA_E_BUSY (-6)              /* SCAN_initiateScan: the scanner is busy */
#define VELKORA_PENDING (-101)           /* NB_checkTicket state: the request still runs */
#define VELKORA_E_BAD_HANDLE (-201)      /* unknown or closed connection / session / ticket */
#define VELKORA_E_ADDRESS_REFUSED (-202) /* destination outside 127.0.0.0/8: nothing sent */
#define VELKORA_E_CONNECT (-203)         /* the server could not be reached */
#define VELKORA_E_TIMEOUT (-204)         /* no answer within the time-out */
#define VELKORA_E_LINK_LOST (-205)       /* the connection was closed or lost */
#define VELKORA_E_PROTOCOL (-206)        /* malformed, truncated or unexpected message */
#define VELKORA_E_NO_MEMORY (-207)
#define VELKORA_E_NOT_SUPPORTED (-208) /* the call exists but is not served here */
#define VELKORA_E_RESOLVE (-209)       /* the host name could not be resolved */

    /* ---- Handles and records --------------------------------------------------- */

    /* Connection handle written by INIT_connectUTF8. Pointer-sized, opaque, never
 * dereferenced by the caller. */
    typedef struct VelkoraConnectionTag* VelkoraConnection;

    /* Scan session handle written by SCAN_openSession. The SCAN_ calls take its
 * address; the mailbox calls also accept the connection handle instead. */
    typedef int32_t VelkoraScanSession;

    /* First argument of the SCAN_ calls after SCAN_openSession: the address of a
 * VelkoraScanSession, or (for the mailbox, data, delete and page calls) a
 * VelkoraConnection. */
    typedef const void* VelkoraScanTarget;

    /* A ticket: 16 bytes, zeroed by the caller, filled by an asynchronous request. */
    typedef struct VelkoraTicket
    {
        uint64_t id;
        uint32_t magic;
        uint32_t kind;
    } VelkoraTicket;

    /* Locale session record filled by LOCL_openSession (16 bytes). */
    typedef struct VelkoraLocaleSession
    {
        VelkoraConnection connection;
        int32_t id;
        uint32_t magic;
    } VelkoraLocaleSession;

    /* Attribute session record (ATTR_ calls are not served by this library). */
    typedef struct VelkoraAttributeSession
    {
        VelkoraConnection connection;
        int32_t id;
        uint32_t magic;
    } VelkoraAttributeSession;

    /* Connection record of a connection through a pipe (not served here). */
    typedef struct VelkoraPipeConnection
    {
        unsigned char opaque[80];
    } VelkoraPipeConnection;

    /* A list of named text attributes. Lists the caller passes in are its own;
 * lists the API returns are released as each call says. */
    typedef struct VelkoraAttributes
    {
        char** names;  /* count pointers to zero-terminated texts */
        char** values; /* count pointers, same order */
        int32_t count;
    } VelkoraAttributes;

    /* SERVER_getInfo. Texts are UTF-8; timeZone holds a "+hhmm"/"-hhmm" offset. */
    typedef struct VelkoraServerInfo
    {
        char* name;     /* offset 0 */
        char* address;  /* offset 8 */
        char* version;  /* offset 16 */
        char* location; /* offset 24 */
        char* timeZone; /* offset 32 */
    } VelkoraServerInfo;

    /* DEV_getInfo. */
    typedef struct VelkoraDeviceInfo
    {
        char* name;         /* offset 0 */
        char* serialNumber; /* offset 8 */
        char* vendor;       /* offset 16 */
        char* firmware;     /* offset 24 */
        char* model;        /* offset 32 */
    } VelkoraDeviceInfo;

    /* One job (or engine box) of a listing: 128 bytes. */
    typedef struct VelkoraJobEntry
    {
        int32_t jobId;                /* offset 0 */
        int32_t pageCount;            /* offset 4 */
        char reserved[92];            /* offset 8 */
        int32_t size;                 /* offset 100: bytes */
        VelkoraAttributes attributes; /* offset 104: names 104, values 112, count 120 */
    } VelkoraJobEntry;

    /* A listing as SCAN_getJobList* and SCAN_getBoxListInEngineBox hand it out;
 * released with SCAN_freeScanJobList. */
    typedef struct VelkoraJobList
    {
        VelkoraJobEntry* entries; /* offset 0 */
        int32_t count;            /* offset 8 */
    } VelkoraJobList;

/* Scan event types (VelkoraScanEventEx.type). */
#define VELKORA_SCAN_EVENT_CREATED 0
#define VELKORA_SCAN_EVENT_DELETED 1
#define VELKORA_SCAN_EVENT_CANCELLED 2
#define VELKORA_SCAN_EVENT_FAILED 3
#define VELKORA_SCAN_EVENT_STARTED 4
#define VELKORA_SCAN_EVENT_SCANNING 5
#define VELKORA_SCAN_EVENT_TIMEOUT 6
#define VELKORA_SCAN_EVENT_CONFIG_CHANGED 7
#define VELKORA_SCAN_EVENT_PAGE 8

    /* A scan event as the scan-event callback receives it; valid during the call. */
    typedef struct VelkoraScanEventEx
    {
        int32_t type;                  /* offset 0 */
        int32_t scanId;                /* offset 4: scan or job id (-1: unknown) */
        VelkoraConnection connection;  /* offset 8 */
        VelkoraAttributes* attributes; /* offset 16: may be null */
    } VelkoraScanEventEx;

    /* An alert as the alert callback receives it; valid during the call. */
    typedef struct VelkoraScanAlert
    {
        int32_t severity;             /* offset 0 */
        int32_t type;                 /* offset 4 */
        char* text;                   /* offset 8: not necessarily zero-terminated */
        int32_t length;               /* offset 16: bytes of text */
        int32_t code;                 /* offset 20 */
        VelkoraConnection connection; /* offset 24 */
    } VelkoraScanAlert;

    /* A server event (SERVER_getEventsEx); valid during the call. */
    typedef struct VelkoraServerEvent
    {
        int32_t type;
        int32_t reserved;
        VelkoraConnection connection;
        VelkoraAttributes* attributes;
    } VelkoraServerEvent;

    /* Discovery: the report of one server, valid during the callback. */
    typedef struct VelkoraDiscoveredDevice
    {
        char* model; /* offset 0: may be null */
        char* serialNumber;
    } VelkoraDiscoveredDevice;

    typedef struct VelkoraDiscoveredServer
    {
        char* address;                   /* offset 0 */
        char* name;                      /* offset 8 */
        VelkoraDiscoveredDevice* device; /* offset 16: may be null */
    } VelkoraDiscoveredServer;

    /* Page information (SCAN_getScanPageInfo*, not served here). */
    typedef struct VelkoraPageInfo
    {
        int32_t width;
        int32_t height;
        int32_t xResolution;
        int32_t yResolution;
        int32_t bytes;
    } VelkoraPageInfo;

    /* ---- Callbacks ----------------------------------------------------------- */
    typedef void (*VelkoraTicketCallback)(void* context);
    typedef void (*VelkoraScanEventCallback)(VelkoraScanEventEx* event);
    typedef void (*VelkoraScanAlertCallback)(VelkoraScanAlert* alert);
    typedef void (*VelkoraServerEventCallback)(VelkoraServerEvent* event, void* context);
    typedef void (*VelkoraDiscoveryCallback)(VelkoraDiscoveredServer* server, void* context);

    /* ---- INIT_: connection ------------------------------------------------------ */
    /* address: dotted IPv4 or a name that resolves into 127.0.0.0/8. The numbers
 * retries, retryDelay, encrypt, compress and secure are accepted for
 * compatibility and not used. */
    VELKORA_API int INIT_connectUTF8(const char* address, const char* user, const char* password,
                                     const char* applicationName, const char* applicationKey,
                                     const char* protocol, int retries, int retryDelay, int encrypt,
                                     int compress, bool secure, VelkoraConnection* connection, int reserved);
    VELKORA_API int INIT_disconnect(VelkoraConnection connection, int reserved);
    /* Request time-out in seconds for this connection (default 60). */
    VELKORA_API int INIT_setTimeout(VelkoraConnection connection, int seconds, int reserved);
    /* Watches the link: a keep-alive every intervalSeconds; the ticket fires once
 * when the link is closed or nothing was heard for limitSeconds. */
    VELKORA_API int INIT_monitorServer(VelkoraConnection connection, int intervalSeconds, int limitSeconds,
                                       VelkoraTicket* ticket);
    /* Pipe connections are not served: VELKORA_E_NOT_SUPPORTED. */
    VELKORA_API int INIT_connectToNonStandardServer(const char* address, const char* user,
                                                    const char* password, const char* protocol, int a, int b,
                                                    int c, VelkoraPipeConnection* pipe, int reserved);
    VELKORA_API int INIT_usePipe(VelkoraPipeConnection* pipe, int reserved);
    VELKORA_API int INIT_disconnectFromServer(VelkoraPipeConnection* pipe, int reserved);
    VELKORA_API void avoid_broken_winsock_select(void);

    /* ---- SERVER_ / DEV_ ------------------------------------------------------------ */
    VELKORA_API int SERVER_getInfo(VelkoraConnection connection, VelkoraServerInfo** info, int reserved);
    VELKORA_API int SERVER_freeInfo(VelkoraConnection connection, VelkoraServerInfo* info, int reserved);
    VELKORA_API int SERVER_getEventsEx(VelkoraConnection connection, VelkoraServerEventCallback callback,
                                       void* context, VelkoraTicket* ticket);
    VELKORA_API int DEV_getInfo(VelkoraConnection connection, int deviceIndex, VelkoraDeviceInfo** info,
                                int reserved);
    VELKORA_API int DEV_freeInfo(VelkoraConnection connection, VelkoraDeviceInfo* info, int reserved);
    VELKORA_API int DEV_getNumDevices(VelkoraConnection connection, int* count, int reserved);

    /* ---- LOCL_: locale session and texts ------------------------------------------- */
    VELKORA_API int LOCL_openSession(VelkoraConnection connection, int flags, const char* language,
                                     const char* encoding, VelkoraLocaleSession* session, int reserved);
    VELKORA_API int LOCL_closeSession(VelkoraLocaleSession* session, int reserved);
    /* text: UTF-8, released with velkora_free. */
    VELKORA_API int LOCL_getString(VelkoraLocaleSession* session, const char* key, char** text, int reserved);
    VELKORA_API int LOCL_getStringWithContext(VelkoraLocaleSession* session, const char* context,
                                              const char* key, char** text, int reserved);
    VELKORA_API int LOCL_decodeString(VelkoraLocaleSession* session, const char* sourceEncoding,
                                      const char* text, const char* targetEncoding, char** result,
                                      int reserved);
    VELKORA_API int LOCL_getDefaultEncoding(VelkoraConnection connection, char** encoding, int reserved);

    /* ---- SCAN_: sessions, listings, job data, scans, events --------------------------- */
    VELKORA_API int SCAN_openSession(VelkoraConnection connection, VelkoraScanSession* session, int reserved);
    VELKORA_API int SCAN_closeSession(VelkoraScanSession* session, int reserved);
    /* The session mailbox (where remote scans are filed). */
    VELKORA_API int SCAN_getJobList(VelkoraScanTarget target, VelkoraJobList** list, int reserved);
    VELKORA_API int SCAN_getJobListInMailbox(VelkoraScanTarget target, const char* mailbox,
                                             const char* password, VelkoraJobList** list, int reserved);
    VELKORA_API int SCAN_getBoxListInEngineBox(VelkoraScanTarget target, const char* user,
                                               const char* password, const char* filter,
                                               VelkoraJobList** list, int reserved);
    VELKORA_API int SCAN_getJobListInEngineBox(VelkoraScanTarget target, const char* user,
                                               const char* userPassword, const char* filter,
                                               const char* mailbox, const char* mailboxPassword,
                                               VelkoraJobList** list, int reserved);
    VELKORA_API int SCAN_freeScanJobList(VelkoraJobList* list, int reserved);
    /* Reads up to *length bytes of a job at offset into buffer; *length is set to
 * the count delivered (0 at the end). destination holds N_DEST, DEST:1,
 * DEST_FORMAT:1, DEST_PAGE:1 (0: the whole job), DEST_ERR:1. */
    VELKORA_API int SCAN_getDataInMailbox(VelkoraScanTarget target, const char* mailbox, const char* password,
                                          int jobId, const VelkoraAttributes* destination, int offset,
                                          unsigned char* buffer, int* length, int reserved);
    /* The same for the session mailbox. */
    VELKORA_API int SCAN_getData(VelkoraScanTarget target, int jobId, const VelkoraAttributes* destination,
                                 int offset, unsigned char* buffer, int* length, int reserved);
    VELKORA_API int SCAN_getDataEx(VelkoraScanTarget target, int jobId, const VelkoraAttributes* destination,
                                   int offset, unsigned char* buffer, int* length, int reserved);
    VELKORA_API int SCAN_deleteJob(VelkoraScanTarget target, int jobId, int reserved);
    VELKORA_API int SCAN_deleteJobInMailbox(VelkoraScanTarget target, const char* mailbox,
                                            const char* password, int jobId, int reserved);
    VELKORA_API int SCAN_isJobInMailbox(VelkoraScanTarget target, const char* mailbox, const char* password,
                                        int jobId, bool* found, int reserved);
    VELKORA_API int SCAN_getNumPagesInJob(VelkoraScanTarget target, int jobId, int* count, int reserved);
    VELKORA_API int SCAN_getScanPageInfo(VelkoraScanTarget target, int jobId, int page, VelkoraPageInfo* info,
                                         int reserved);
    VELKORA_API int SCAN_getScanPageInfoInMailbox(VelkoraScanTarget target, const char* mailbox,
                                                  const char* password, int jobId, int page,
                                                  VelkoraPageInfo* info, int reserved);
    /* Scanner attributes; release: freeStringList(names), freeStringList(values),
 * velkora_free(list). */
    VELKORA_API int SCAN_serverAttributes(VelkoraScanTarget target, VelkoraAttributes** list, int reserved);
    /* -6 (VELKORA_E_BUSY) while the scanner is busy. */
    VELKORA_API int SCAN_initiateScan(VelkoraScanTarget target, const VelkoraAttributes* attributes,
                                      int* scanId, int reserved);
    VELKORA_API int SCAN_finish(VelkoraScanTarget target, int scanId, int reserved);
    VELKORA_API int SCAN_cancelScan(VelkoraScanTarget target, int scanId, int flags, int reserved);
    /* Subscriptions: the callback runs for every pushed event until the ticket is
 * released with NB_cancel_block_destroy. */
    VELKORA_API int SCAN_getEventsEx(VelkoraConnection connection, VelkoraScanEventCallback callback,
                                     VelkoraTicket* ticket);
    VELKORA_API int SCAN_getAlertEvents(VelkoraConnection connection, VelkoraScanAlertCallback callback,
                                        VelkoraTicket* ticket);
    /* Polled events are not served: VELKORA_E_NOT_SUPPORTED. */
    VELKORA_API int SCAN_getEvents(VelkoraConnection connection, int mask, VelkoraTicket* ticket);

    /* ---- FEAT_ / AUTH_ / ZLCM_ / ATTR_ ---------------------------------------------- */
    /* Release: freeStringList(names, count), freeStringList(values, count). */
    VELKORA_API int FEAT_getFeatureList(VelkoraConnection connection, char*** names, char*** values,
                                        int* count, int reserved);
    /* authId released with velkora_free; *kind receives the kind of id. */
    VELKORA_API int AUTH_getAuthIDEx(VelkoraConnection connection, const char* user, const char* domain,
                                     int idType, int flags, char** authId, int* kind, int reserved);
    /* value released with velkora_free. */
    VELKORA_API int ZLCM_dictRead(VelkoraConnection connection, const char* dictionary, const char* key,
                                  char** value, int reserved);
    VELKORA_API int ATTR_openSession(VelkoraConnection connection, VelkoraAttributeSession* session,
                                     int reserved);
    VELKORA_API int ATTR_closeSession(VelkoraAttributeSession* session, int reserved);
    VELKORA_API int ATTR_getDefault(VelkoraAttributeSession* session, int flags, const char* name,
                                    char** value, int reserved);

    /* ---- DISCOV_ ------------------------------------------------------------------ */
    /* Finds servers for `seconds` seconds: by broadcast when from and to are null,
 * else by probing every address from..to (both included, inside 127.0.0.0/8).
 * Each server found reaches the callback once, on the library's thread. The
 * run ends by itself, or by NB_cancel; NB_checkTicket reports it pending
 * (VELKORA_PENDING) until its thread has finished. */
    VELKORA_API int DISCOV_getTorvoList(int seconds, int flags, const char* from, const char* to, int options,
                                        VelkoraDiscoveryCallback callback, void* context, int reserved1,
                                        int reserved2, VelkoraTicket* ticket);

    /* ---- NB_: tickets ----------------------------------------------------------------- */
    /* Calls function(context) on the library's thread when the ticket fires
 * (INIT_monitorServer: once, when the link is lost). */
    VELKORA_API int NB_registerCallback(VelkoraTicket* ticket, void* context, VelkoraTicketCallback function);
    /* Stops the request; no callback starts afterwards. */
    VELKORA_API int NB_cancel(VelkoraTicket* ticket);
    /* Waits until no callback of the ticket runs (not when called from that
 * callback's own thread) and, for discovery, until the run has ended. */
    VELKORA_API int NB_block(VelkoraTicket* ticket);
    /* Forgets the ticket. */
    VELKORA_API int NB_destroy(VelkoraTicket* ticket);
    /* NB_cancel, NB_block and NB_destroy in one. */
    VELKORA_API int NB_cancel_block_destroy(VelkoraTicket* ticket);
    /* *state: VELKORA_PENDING while the request runs, else 0; *progress in [0, 1]. */
    VELKORA_API int NB_checkTicket(VelkoraTicket* ticket, float* progress, int reserved, int* state);
    /* Waits up to timeoutMs for the ticket to finish; *state as NB_checkTicket. */
    VELKORA_API int NB_waitForProgress(VelkoraTicket* ticket, float* progress, int timeoutMs, int* state);

    /* ---- Memory ------------------------------------------------------------------- */
    VELKORA_API void* velkora_malloc(size_t size, const char* file, int line);
    VELKORA_API int velkora_free(void* block);
    VELKORA_API int freeStringList(char** list, int count);
    /* *copy receives a deep copy of *source (null when *source is null). */
    VELKORA_API int duplicateVelkoraAttributes(VelkoraAttributes** copy, VelkoraAttributes* const* source);
    VELKORA_API int freeVelkoraAttributes(VelkoraAttributes* list);
    /* Closes every connection and stops every thread of the library. */
    VELKORA_API void velkora_unload(void);

#ifdef __cplusplus
} // extern "C"

static_assert(sizeof(VelkoraTicket) == 16, "tickets are 16 bytes");
static_assert(sizeof(VelkoraLocaleSession) == 16, "locale session record is 16 bytes");
static_assert(sizeof(VelkoraPipeConnection) == 80, "pipe connection record is 80 bytes");
static_assert(sizeof(VelkoraScanSession) == 4, "scan session handle is 32-bit");
static_assert(sizeof(VelkoraConnection) == 8, "connection handle is 64-bit");
static_assert(offsetof(VelkoraAttributes, names) == 0 && offsetof(VelkoraAttributes, values) == 8 &&
                  offsetof(VelkoraAttributes, count) == 16 && sizeof(VelkoraAttributes) == 24,
              "attribute list layout");
static_assert(offsetof(VelkoraServerInfo, name) == 0 && offsetof(VelkoraServerInfo, timeZone) == 32,
              "server record: name first, time text at 32");
static_assert(offsetof(VelkoraDeviceInfo, model) == 32, "device record: model text at 32");
static_assert(offsetof(VelkoraJobEntry, jobId) == 0 && offsetof(VelkoraJobEntry, size) == 100 &&
                  offsetof(VelkoraJobEntry, attributes) == 104 && sizeof(VelkoraJobEntry) == 128,
              "job entry layout");
static_assert(offsetof(VelkoraJobList, entries) == 0 && offsetof(VelkoraJobList, count) == 8,
              "job list layout");
static_assert(offsetof(VelkoraScanEventEx, type) == 0 && offsetof(VelkoraScanEventEx, scanId) == 4 &&
                  offsetof(VelkoraScanEventEx, connection) == 8 &&
                  offsetof(VelkoraScanEventEx, attributes) == 16,
              "scan event layout");
static_assert(offsetof(VelkoraScanAlert, type) == 4 && offsetof(VelkoraScanAlert, text) == 8 &&
                  offsetof(VelkoraScanAlert, length) == 16 && offsetof(VelkoraScanAlert, connection) == 24 &&
                  sizeof(VelkoraScanAlert) == 32,
              "alert layout");
static_assert(offsetof(VelkoraDiscoveredServer, address) == 0 &&
                  offsetof(VelkoraDiscoveredServer, name) == 8 &&
                  offsetof(VelkoraDiscoveredServer, device) == 16 &&
                  offsetof(VelkoraDiscoveredDevice, model) == 0,
              "discovery report layout");
#endif

#endif // VELKORA_VELKORA_H
