#!/bin/sh
# The library's export table must hold exactly the 29 functions of its C interface.
set -eu
lib=$1
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
expected=$(cat <<'LIST' | sort
brindamel_backup_key
brindamel_compute_safety_numbers
brindamel_decrypt
brindamel_decrypt_hybrid
brindamel_decrypt_symmetric
brindamel_encrypt
brindamel_encrypt_hybrid
brindamel_encrypt_symmetric
brindamel_free_string
brindamel_generate_hybrid_identity
brindamel_generate_identity
brindamel_generate_x25519_keypair
brindamel_import_identity
brindamel_mnemonic_to_seed
brindamel_ptt_derive_channel
brindamel_ptt_group_channel_key
brindamel_ptt_open_frame
brindamel_ptt_seal_frame
brindamel_ratchet_decrypt
brindamel_ratchet_encrypt
brindamel_ratchet_init_alice
brindamel_ratchet_init_bob
brindamel_seed_to_mnemonic
brindamel_sign_message
brindamel_vault_lock
brindamel_vault_unlock
brindamel_verify_signature
brindamel_x3dh_initiate
brindamel_x3dh_respond
LIST
)
if [ "$exported" != "$expected" ]; then
  echo "export table differs from the C interface:"
  echo "expected:"; echo "$expected"; echo "exported:"; echo "$exported"
  exit 1
fi
echo "29 functions exported, nothing else"
