; NTFS partition boot record that starts BOOTMGR: finds BOOTMGR in the root folder through the
; MFT and the folder's index, loads all of it at 2000:0000, measures it into the TPM when the
; firmware has one, and runs it there with the boot drive in DL.
; The code runs from 0x054 to 0x1027 (sector 0 and eight more sectors of the volume's boot
; file); only 0x000-0x00A and 0x054-0x1027 are written to a volume, so the parameter block
; stays as formatted.

cpu 386
bits 16
org 0x7C00

%include "inc/boot_start.inc"

BPB_HIDDEN_SECTORS    equ 0x1C
BPB_DRIVE             equ 0x24

LOAD_SEGMENT     equ 0x2000
MAX_LOAD_SECTORS equ (0x9F000 - 0x20000) / 512     ; below the extended BIOS data area
NTFS_VARS        equ 0x8E00
MFT_RUNS         equ 0x8F00
INDEX_RUNS       equ 0x9100
RECORD_BUFFER    equ 0x9400
INDEX_BUFFER     equ 0xA400
CODE_SECTORS     equ 9

    db 0xEB, 0x52, 0x90
    db "NTFS    "
    times 0x54 - ($ - $$) db 0

start:
    BOOT_SETUP
    mov bp, sp
    mov [bp + BPB_DRIVE], dl
    mov eax, [bp + BPB_HIDDEN_SECTORS]
    mov bx, 0x7E00
    mov cx, CODE_SECTORS - 1
.code:
    inc eax
    call read_sector
    jc disk_error
    add bx, 512
    loop .code
    jmp main

disk_error:
    mov si, text_disk_error
    jmp short fail
file_missing:
    mov si, text_missing
    jmp short fail
file_compressed:
    mov si, text_compressed
fail:
    call print
    mov si, text_restart
    call print
.hang:
    hlt
    jmp .hang

%include "inc/print.inc"

    times 0xD0 - ($ - $$) db 0
%include "inc/tpm_measure.inc"
%if ..@tpm_tag_check - $$ != 0xE0
%error "the TCPA tag must stand at 0x0E3"
%endif

%include "inc/read_sector_bpb.inc"

    times 0x18C - ($ - $$) db 0
text_disk_error: db 13, 10, "A disk read error occurred", 0
    times 0x1A9 - ($ - $$) db 0
text_missing:    db 13, 10, "BOOTMGR is missing", 0
    times 0x1BE - ($ - $$) db 0
text_compressed: db 13, 10, "BOOTMGR is compressed", 0
    times 0x1D6 - ($ - $$) db 0
text_restart:    db 13, 10, "Press Ctrl+Alt+Del to restart", 13, 10, 0
    times 0x1FE - ($ - $$) db 0
    dw 0xAA55

;---------------------------------------------------------------------------------------------
; Sectors 1 to 8.
main:
    mov si, name_bootmgr
    mov cx, name_bootmgr_end - name_bootmgr
    call ntfs_find_load
    mov ax, LOAD_SEGMENT
    mov es, ax
    xor di, di
    call tpm_measure
    mov dl, [bp + BPB_DRIVE]
    jmp LOAD_SEGMENT:0x0000

name_bootmgr: db "BOOTMGR"
name_bootmgr_end:

%include "inc/ntfs_find_load.inc"

%if ($ - $$) > 0x1028
%error "NTFS boot code must end at 0x1027"
%endif
    times 0x1028 - ($ - $$) db 0
