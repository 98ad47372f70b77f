// Security and account: sign-in, session, credential vault, lock PINs and metadata.
