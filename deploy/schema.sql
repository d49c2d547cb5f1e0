-- Tables of varnholt (MariaDB 10.4+ or MySQL 5.7+). The service never creates or alters them;
-- apply this file before the first start, and again after an upgrade: it only creates the tables
-- that are missing and never touches existing ones or their rows.
--
-- Identity texts compare byte for byte (utf8mb4_bin): "abc" and "ABC" are two players and two
-- orders, never one row found through the other.
--
-- An openid is whatever text a client named as its userid (or 32 hexadecimal characters for a
-- player created by login), so it is stored as TEXT (up to 64 KB). Index keys cannot hold such
-- texts whole, so uniqueness sits on a SHA-256 of the text and lookups use a prefix index.

CREATE TABLE IF NOT EXISTS `user` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `openid` TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `nickname` TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL,
  `bean` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `is_auth` BIGINT NOT NULL DEFAULT 0,
  `openid_sha256` BINARY(32) AS (UNHEX(SHA2(`openid`, 256))) STORED,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_user_openid` (`openid_sha256`),
  KEY `idx_user_openid` (`openid`(64))
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `apple_order` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  -- 24 digits, made by the service.
  `order_id` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  -- "[15,<beans>]"
  `award` VARCHAR(64) NOT NULL,
  `status` BIGINT NOT NULL DEFAULT 0,
  `url` TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `openid` TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_apple_order_order_id` (`order_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `auth_user` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `channel_id` BIGINT NOT NULL,
  `app_id` BIGINT NOT NULL,
  `user_id` BIGINT NOT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_auth_user` (`channel_id`, `app_id`, `user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- One App Store transaction settles one order: settlement records the verified transaction id
-- here inside its own transaction, and a second settlement of the same id fails on the key.
CREATE TABLE IF NOT EXISTS `apple_transaction` (
  `transaction_id` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `order_id` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `created_at` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`transaction_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Every change of a balance, written in the same transaction as the change: the audit trail of
-- the beans. Nothing removes rows. `id` is the change's own key (the time in milliseconds, then 80
-- random bits: new rows go to one end of the table): a change whose COMMIT answer was lost is
-- looked up by it. `delta` is signed and may pass the 64-bit range (an
-- opening row carries a whole balance); per player the deltas sum to the balance.
-- `idempotency_key` is the client's retry key (unique per player). About 370 bytes a row with
-- its indexes at a 30-character openid.
CREATE TABLE IF NOT EXISTS `bean_ledger` (
  `id` BINARY(16) NOT NULL,
  `user_id` BIGINT UNSIGNED NOT NULL,
  `openid` TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `delta` DECIMAL(20,0) NOT NULL,
  `balance` BIGINT UNSIGNED NOT NULL,
  -- opening, wallet, settlement, refund, refund reversed, adjustment
  `reason` VARCHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  -- the order number or App Store transaction id, where there is one
  `reference` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NULL,
  `idempotency_key` VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin NULL,
  `instance_id` SMALLINT NOT NULL,
  `created_at` TIMESTAMP(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  -- a refund's beans the balance did not cover (the row's delta took only what was there)
  `shortfall` BIGINT UNSIGNED NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_bean_ledger_key` (`user_id`, `idempotency_key`),
  KEY `idx_bean_ledger_reference` (`reference`),
  KEY `idx_bean_ledger_created` (`created_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- The client's retry key of an order creation, written in the same transaction as the order: a
-- second creation with the key answers the same order.
CREATE TABLE IF NOT EXISTS `apple_order_key` (
  `user_id` BIGINT UNSIGNED NOT NULL,
  `idempotency_key` VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `order_id` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `created_at` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`user_id`, `idempotency_key`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Every App Store server notification taken, once: a notification seen again under its uuid
-- changes nothing. Written in the same transaction as its effect; `outcome` says what it did
-- (refunded, already_refunded, refund_reversed, not_refunded, unknown_transaction, recorded).
-- `signed_date` is Apple's, in ms since the epoch.
CREATE TABLE IF NOT EXISTS `appstore_notification` (
  `notification_uuid` VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `notification_type` VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `subtype` VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin NULL,
  `transaction_id` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NULL,
  `environment` VARCHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `signed_date` BIGINT NOT NULL,
  `outcome` VARCHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `created_at` TIMESTAMP(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  PRIMARY KEY (`notification_uuid`),
  KEY `idx_appstore_notification_transaction` (`transaction_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- A refund (or revocation) of a settled purchase, applied once per transaction: `taken` beans
-- came off the balance of the player credited, `shortfall` beans could not (the balance did
-- not cover them). A reversal gives `taken` back and sets `reversed_at`; a later refund of the
-- same transaction applies again.
CREATE TABLE IF NOT EXISTS `appstore_refund` (
  `transaction_id` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `order_id` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `user_id` BIGINT UNSIGNED NOT NULL,
  `openid` TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `amount` BIGINT UNSIGNED NOT NULL,
  `taken` BIGINT UNSIGNED NOT NULL,
  `shortfall` BIGINT UNSIGNED NOT NULL,
  `notification_uuid` VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `refunded_at` TIMESTAMP(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  `reversed_at` TIMESTAMP(6) NULL,
  PRIMARY KEY (`transaction_id`),
  KEY `idx_appstore_refund_order` (`order_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- What operators did on the admin listener: one row per call, whatever its outcome. The operator
-- is the name the caller gave; arguments are JSON with secrets and identity data masked.
CREATE TABLE IF NOT EXISTS `admin_audit` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `created_at` TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `operator` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `action` VARCHAR(64) NOT NULL,
  `target` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `arguments` TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `outcome` VARCHAR(255) NOT NULL,
  `peer` VARCHAR(64) NOT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_admin_audit_created` (`created_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
