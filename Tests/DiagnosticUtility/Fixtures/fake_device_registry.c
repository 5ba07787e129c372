/* A stand-in for the device registry library: its devices are the folders
 * below $FAKE_REGISTRY_ROOT (in name order), each attribute a file in the
 * folder, each link a symbolic link. Only the "net" kind has entries. */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Serves the udev calls for listing devices and reading their attributes from a plain folder tree.
   A scan turns folder entries into a linked list that the enumeration owns; the path held by a
   list entry is what the device constructor takes, and the device keeps its own copy. Set the kind
   before scanning, and finish with the list before releasing the enumeration, because that frees
   its entries. */
struct entry {
    char path[4096];
    struct entry* next;
};
struct enumeration {
    char kind[64];
    struct entry* head;
};
struct device {
    char path[4096];
    char value[256];
};

void* udev_new(void) { return calloc(1, 16); }
void* udev_unref(void* context) { free(context); return NULL; }

void* udev_enumerate_new(void* context) { (void)context; return calloc(1, sizeof(struct enumeration)); }

int udev_enumerate_add_match_subsystem(void* e, const char* kind)
{
    snprintf(((struct enumeration*)e)->kind, sizeof ((struct enumeration*)e)->kind, "%s", kind);
    return 0;
}

/* Returns 0 with an empty list when the root is unset or the kind differs; a failed scandir gives
   -1, so the loop does not run. */
int udev_enumerate_scan_devices(void* e)
{
    struct enumeration* en = e;
    const char* root = getenv("FAKE_REGISTRY_ROOT");
    if (!root || strcmp(en->kind, "net") != 0) {
        return 0;
    }
    struct dirent** names = NULL;
    int count = scandir(root, &names, NULL, alphasort);
    /* Points at the link to fill next, so entries keep alphasort's order and the first needs no
       special case. */
    struct entry** tail = &en->head;
    for (int i = 0; i < count; ++i) {
        if (names[i]->d_name[0] != '.') {
            struct entry* item = calloc(1, sizeof *item);
            snprintf(item->path, sizeof item->path, "%s/%s", root, names[i]->d_name);
            *tail = item;
            tail = &item->next;
        }
        free(names[i]);
    }
    free(names);
    return 0;
}

void* udev_enumerate_get_list_entry(void* e) { return ((struct enumeration*)e)->head; }

void* udev_enumerate_unref(void* e)
{
    struct entry* item = ((struct enumeration*)e)->head;
    while (item) {
        struct entry* next = item->next;
        free(item);
        item = next;
    }
    free(e);
    return NULL;
}

void* udev_list_entry_get_next(void* item) { return ((struct entry*)item)->next; }
const char* udev_list_entry_get_name(void* item) { return ((struct entry*)item)->path; }

void* udev_device_new_from_syspath(void* context, const char* path)
{
    (void)context;
    struct device* d = calloc(1, sizeof *d);
    snprintf(d->path, sizeof d->path, "%s", path);
    return d;
}

const char* udev_device_get_syspath(void* d) { return ((struct device*)d)->path; }

/* The result points into the device: the next attribute read overwrites it and releasing the
   device frees it. At most 255 bytes are kept, a trailing newline included. */
const char* udev_device_get_sysattr_value(void* d, const char* name)
{
    struct device* dev = d;
    char path[4200];
    snprintf(path, sizeof path, "%s/%s", dev->path, name);
    FILE* f = fopen(path, "r");
    if (!f) {
        return NULL;
    }
    size_t n = fread(dev->value, 1, sizeof dev->value - 1, f);
    fclose(f);
    dev->value[n] = 0;
    return dev->value;
}

void* udev_device_unref(void* d) { free(d); return NULL; }
