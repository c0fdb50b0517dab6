; FAT32 partition boot records, in three kinds chosen with -D KIND=DOS|BOOTMGR|NTLDR:
;   DOS      finds IO.SYS (or WINBOOT.SYS) in the root folder, loads its first four sectors at
;            0000:0700 and runs them at 0070:0200 (DL = boot drive, BP = 7C00h, DI:SI = first
;            cluster low and high word).
;   BOOTMGR, NTLDR
;            find that file in the root folder, load the whole of it at 2000:0000 and run it
;            there with the boot drive in DL.
; Code lives in sector 0, sector 2 and, for BOOTMGR and NTLDR, sector 12 of the volume; sector 1
; is the FSInfo sector and is not part of the record. Only code bytes are written to a volume:
; 0x000-0x00A, 0x052-0x1FF, sector 2 and sector 12; the parameter block stays as formatted.

cpu 386
bits 16

%include "inc/boot_start.inc"

%ifidn KIND, DOS
  %define DOS_KIND 1
  LOAD_SEGMENT equ 0x0070
%else
  %define DOS_KIND 0
  LOAD_SEGMENT equ 0x2000
  MAX_LOAD_SECTORS equ (0x9F000 - 0x20000) / 512   ; below the extended BIOS data area
%endif

BPB_DRIVE               equ 0x40

DIR_BUFFER   equ 0x0500
FAT_BUFFER   equ 0x7E00
VARS         equ 0x8400

;---------------------------------------------------------------------------------------------
section sector0 start=0 vstart=0x7C00

    db 0xEB, 0x58, 0x90
    db "MSWIN4.1"
    times 0x47 - ($ - $$) db 0
    db "NO NAME    "
    db "FAT32   "

start:
    BOOT_SETUP
    mov bp, sp
    mov [bp + BPB_DRIVE], dl
    mov eax, [bp + BPB_HIDDEN_SECTORS]
    add eax, 2
    mov bx, 0x8000
    call read_sector                    ; sector 2: the second code sector
    jc disk_error
%if DOS_KIND == 0
    add eax, 10
    mov bx, 0x8200
    call read_sector                    ; sector 12: the third
    jc disk_error
%endif
    jmp find_and_load

%include "inc/read_sector_bpb.inc"
%include "inc/print.inc"

%if DOS_KIND
file_missing:
    mov si, text_invalid
    jmp short fail
disk_error:
    mov si, text_disk_error
fail:
    call print
    mov si, text_replace
    call print
    xor ax, ax
    int 0x16
    int 0x19

    times 0x182 - ($ - $$) db 0
text_invalid:    db 13, 10, "Invalid system disk", 0
text_disk_error: db 13, 10, "Disk I/O error", 0
text_replace:    db 13, 10, "Replace the disk, and then press any key", 0
    times 0x1D8 - ($ - $$) db 0
name_io_sys:     db "IO      SYS"
                 db "MSDOS   SYS"
    times 0x1F1 - ($ - $$) db 0
name_winboot:    db "WINBOOT SYS"
%else
file_missing:
    mov si, text_missing
    jmp short fail
disk_error:
    mov si, text_disk_error
fail:
    call print
    mov si, text_restart
    call print
    xor ax, ax
    int 0x16
    int 0x19

  %ifidn KIND, BOOTMGR
    times 0x169 - ($ - $$) db 0
file_name:       db "BOOTMGR    "
    times 0x1AC - ($ - $$) db 0
text_missing:    db 13, 10, "BOOTMGR is missing", 0
  %else
    times 0x170 - ($ - $$) db 0
file_name:       db "NTLDR      "
    times 0x1AC - ($ - $$) db 0
text_missing:    db 13, 10, "NTLDR is missing", 0
  %endif
text_disk_error: db 13, 10, "Disk error", 0
text_restart:    db 13, 10, "Press any key to restart", 0
%endif
    times 0x1FE - ($ - $$) db 0
    dw 0xAA55

;---------------------------------------------------------------------------------------------
; Sector 2: the root-folder search and the FAT walk.
section sector2 start=0x400 vstart=0x8000

find_and_load:
    call fat_setup
%if DOS_KIND
    mov si, name_io_sys
    call find_file
    jnc load_file
    mov si, name_winboot
%else
    mov si, file_name
%endif
    call find_file
    jc file_missing
    jmp load_file

%include "inc/fat_walk.inc"

%if DOS_KIND
; Loads the first four sectors of the file whose first cluster is EAX and runs them.
load_file:
    mov dword [sectors_left], 4
    call load_chain
    mov di, [start_cluster]
    mov si, [start_cluster + 2]
    mov dl, [bp + BPB_DRIVE]
    jmp LOAD_SEGMENT:0x0200
%include "inc/fat32_load_chain.inc"
%endif
    times 0x1FE - ($ - $$) db 0
    dw 0xAA55

%if DOS_KIND == 0
;---------------------------------------------------------------------------------------------
; Sector 12: loads the whole file and runs it.
section sector12 start=0x1800 vstart=0x8200

load_file:
    add ecx, 511
    shr ecx, 9                          ; sectors of the file
    jz file_missing
    cmp ecx, MAX_LOAD_SECTORS
    ja file_missing                     ; no room below the BIOS data
    mov [sectors_left], ecx
    call load_chain
    mov dl, [bp + BPB_DRIVE]
    jmp LOAD_SEGMENT:0x0000
%include "inc/fat32_load_chain.inc"
    times 0x1FE - ($ - $$) db 0
    dw 0xAA55
%endif
