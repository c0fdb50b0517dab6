; Master boot record that starts the active partition: finds the one active entry of the
; partition table, loads that partition's boot record (LBA reads, CHS when the BIOS has no
; LBA extension), measures it into the TPM when the firmware has one, and runs it with the
; boot drive in DL and DS:SI pointing at the partition entry.
; Written over bytes 0x000-0x1B7 of sector 0; the disk signature and partition table stay.

cpu 386
bits 16
org 0x0600

%include "inc/boot_start.inc"

PARTITION_TABLE equ 0x07BE
LOAD_ADDRESS    equ 0x7C00

start:
    db 0x33, 0xC0               ; xor ax, ax
    mov ss, ax                  ; 8E D0
    mov sp, LOAD_ADDRESS        ; BC 00 7C
    sti
    mov es, ax
    mov ds, ax
    cld
    RELOCATE_TO_0600 relocated  ; out of the way of the boot record

relocated:
    mov si, PARTITION_TABLE
    mov cx, 4
    xor bp, bp
.scan:
    mov al, [si]
    test al, al
    jz .next
    cmp al, 0x80
    jne invalid_table           ; a status byte other than 0 or 0x80
    test bp, bp
    jnz invalid_table           ; more than one active partition
    cmp byte [si + 4], 0
    je invalid_table            ; active entry without a type
    mov bp, si
.next:
    add si, 16
    loop .scan
    test bp, bp
    jnz load
    int 0x18                    ; nothing to start: next boot device
    jmp hang

load:
    mov eax, [bp + 8]
    mov bx, LOAD_ADDRESS
    call read_sector
    jc load_error
    cmp word [LOAD_ADDRESS + 510], 0xAA55
    jne missing_os
    mov di, LOAD_ADDRESS
    mov ecx, 512
    call tpm_measure
    mov si, bp
    jmp 0:LOAD_ADDRESS

invalid_table:
    mov al, [message_offsets + 0]
    jmp short show
load_error:
    mov al, [message_offsets + 1]
    jmp short show
missing_os:
    mov al, [message_offsets + 2]
show:
    mov ah, 0x07                ; the messages lie at 0x700 + offset
    mov si, ax
    call print
hang:
    hlt
    jmp hang

%include "inc/read_sector.inc"
%include "inc/print.inc"
%include "inc/tpm_measure.inc"

    times 0x163 - ($ - $$) db 0
    db "Invalid partition table", 0
    db "Error loading operating system", 0
    db "Missing operating system", 0
    times 0x1B5 - ($ - $$) db 0
message_offsets:
    db 0x63, 0x7B, 0x9A
%if ($ - $$) != 0x1B8
%error "Windows 7 MBR code must be 440 bytes"
%endif
